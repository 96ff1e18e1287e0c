/*
 * Translates session descriptions, ICE servers and data channel details between protobuf messages
 * and WebRTC objects, building the WebRTC side on the WebRTC queue.
 */
#include "Pelorix/Extensions/SignallingConversions.h"

#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Types/Errors.h"

namespace pelorix::sdk {

using namespace platform::webrtc;

pelorix::SessionDescription toPBType(const RTCSessionDescription& description) {
  pelorix::SessionDescription result;
  result.set_sdp(description.sdp);
  result.set_type(RTCSessionDescription::stringForType(description.type));
  return result;
}

RTCSessionDescription toRTCType(const pelorix::SessionDescription& description) {
  const auto type = RTCSessionDescription::typeForString(description.type());
  // Rollback has a WebRTC type but is refused like unknown text, before any work goes to the
  // queue.
  if (!type || *type == RTCSdpType::rollback) {
    throw InternalError::convert("Unknown session description type: " + description.type());
  }
  return webRTCQueue()->sync([&] { return RTCSessionDescription(*type, description.sdp()); });
}

RTCIceServer toRTCType(const pelorix::ICEServer& server) {
  return webRTCQueue()->sync([&] {
    RTCIceServer result(std::vector<std::string>(server.urls().begin(), server.urls().end()));
    // An unset protobuf string reads as empty, so empty is taken as absent.
    if (!server.username().empty()) result.username = server.username();
    if (!server.credential().empty()) result.credential = server.credential();
    return result;
  });
}

pelorix::DataChannelInfo toPXInfoType(const RTCDataChannel& channel) {
  pelorix::DataChannelInfo info;
  info.set_label(channel.label());
  const int id = channel.channelId();
  // A negative id must not be cast directly: -1 would become 4294967295. Receivers cannot tell "no
  // id yet" from a real id 0.
  info.set_id(id >= 0 ? static_cast<uint32_t>(id) : 0u);
  return info;
}

}  // namespace pelorix::sdk
