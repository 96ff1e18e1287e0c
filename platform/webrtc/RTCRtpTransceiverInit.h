#pragma once
// Settings of a new transceiver: direction, stream ids and the send encodings. A plain value.

#include <string>
#include <vector>

#include "platform/webrtc/RTCRtpEncodingParameters.h"
#include "platform/webrtc/RTCTypes.h"

namespace platform::webrtc {

struct RTCRtpTransceiverInit {
  RTCRtpTransceiverDirection direction = RTCRtpTransceiverDirection::sendRecv;
  std::vector<std::string> streamIds;
  std::vector<RTCRtpEncodingParameters> sendEncodings;

  bool operator==(const RTCRtpTransceiverInit&) const = default;
};

}  // namespace platform::webrtc
