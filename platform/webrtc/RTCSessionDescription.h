#pragma once
// A session description (SDP type and text): a plain value. The SDP text is parsed only when
// the description is applied to a peer connection; a parse failure is reported there as an
// error.

#include <optional>
#include <string>

#include "platform/webrtc/RTCTypes.h"

namespace platform::webrtc {

struct RTCSessionDescription {
  RTCSdpType type = RTCSdpType::offer;
  std::string sdp;

  RTCSessionDescription() = default;
  RTCSessionDescription(RTCSdpType t, std::string text) : type(t), sdp(std::move(text)) {}

  // "offer", "pranswer", "answer", "rollback".
  static std::string stringForType(RTCSdpType type);
  // Exact, case-sensitive match of the texts above; none for any other text.
  static std::optional<RTCSdpType> typeForString(const std::string& text);

  bool operator==(const RTCSessionDescription&) const = default;
};

}  // namespace platform::webrtc
