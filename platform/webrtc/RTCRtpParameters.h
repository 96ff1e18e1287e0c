#pragma once
// Parameters of an RTP sender or receiver: plain values. Read them from a sender, change the
// encodings or the degradation preference, and hand them back to the sender.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/RTCRtpEncodingParameters.h"
#include "platform/webrtc/RTCTypes.h"

namespace platform::webrtc {

struct RTCRtpCodecParameters {
  std::string name;  // "VP8", "H264", "opus"...
  std::string kind;  // "audio" or "video"
  int payloadType = 0;
  std::optional<int> clockRate;
  std::optional<int> numChannels;
  std::map<std::string, std::string> parameters;

  bool operator==(const RTCRtpCodecParameters&) const = default;
};

struct RTCRtpHeaderExtension {
  std::string uri;
  int id = 0;
  bool encrypted = false;

  bool operator==(const RTCRtpHeaderExtension&) const = default;
};

struct RTCRtcpParameters {
  std::string cname;
  bool isReducedSize = false;

  bool operator==(const RTCRtcpParameters&) const = default;
};

struct RTCRtpParameters {
  std::string transactionId;
  RTCRtcpParameters rtcp;
  std::vector<RTCRtpHeaderExtension> headerExtensions;
  std::vector<RTCRtpEncodingParameters> encodings;
  std::vector<RTCRtpCodecParameters> codecs;
  std::optional<RTCDegradationPreference> degradationPreference;

  bool operator==(const RTCRtpParameters&) const = default;
};

}  // namespace platform::webrtc
