#pragma once
// STOPGAP: stand-ins for shared helpers that other branches are building (the connect options,
// the signalling URL builder, the ICE-candidate JSON text and the session-description
// conversions). Everything the signalling client needs of them is here and nowhere else; when the
// real ones land, delete this file and its source and point SignalClient.cpp at them.

#include <optional>
#include <string>

#include "Pelorix/Protos/pelorix_rtc.pb.h"
#include "Pelorix/Types/ProtocolVersion.h"
#include "Pelorix/Types/ReconnectMode.h"
#include "platform/foundation/URL.h"
#include "platform/webrtc/RTCConfiguration.h"
#include "platform/webrtc/RTCIceCandidate.h"
#include "platform/webrtc/RTCSessionDescription.h"

namespace pelorix::sdk {

// The connect options, as far as the signalling client reads them.
struct ConnectOptions {
    bool autoSubscribe = true;
    std::optional<std::string> publishOnlyMode;
    ProtocolVersion protocolVersion = ProtocolVersion::v8;
    platform::webrtc::RTCConfiguration rtcConfiguration;

    bool operator==(const ConnectOptions&) const = default;
};

namespace stopgap {

// The signalling URL ("rtc") or the validate URL ("validate") for a server URL text, with the
// query keys in their fixed order; nothing when the text is not a URL.
std::optional<platform::foundation::URL> buildUrl(const std::string& url, const std::string& token,
                                                  const std::optional<ConnectOptions>& connectOptions,
                                                  std::optional<ReconnectMode> reconnectMode, bool adaptiveStream,
                                                  bool validate, bool forceSecure);

// {"candidate":…,"sdpMLineIndex":…,"sdpMid":…} ("sdpMid" left out when there is none).
std::string iceCandidateToJsonString(const platform::webrtc::RTCIceCandidate& candidate);
// The candidate of such a JSON text; throws InternalError.convert for anything else.
platform::webrtc::RTCIceCandidate iceCandidateFromJsonString(const std::string& json);

pelorix::SessionDescription toPBType(const platform::webrtc::RTCSessionDescription& description);
// Nothing for a type text other than "offer", "pranswer" and "answer".
std::optional<platform::webrtc::RTCSessionDescription> toRTCType(const pelorix::SessionDescription& description);

}  // namespace stopgap
}  // namespace pelorix::sdk
