#pragma once
// One report of the legacy statistics API: a plain value. A report of type "ssrc" describes
// one RTP stream; its values include "ssrc", "googTrackId", "bytesSent", "bytesReceived" and
// "googCodecName".

#include <map>
#include <string>

namespace platform::webrtc {

struct RTCLegacyStatsReport {
  double timestamp = 0;  // milliseconds since the epoch
  std::string type;      // "ssrc", "googCandidatePair", ...
  std::string reportId;
  std::map<std::string, std::string> values;

  bool operator==(const RTCLegacyStatsReport&) const = default;
};

}  // namespace platform::webrtc
