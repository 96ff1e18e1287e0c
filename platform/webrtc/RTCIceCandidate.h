#pragma once
// An ICE candidate (SDP candidate line, media-line index, media tag): a plain value. The line
// is parsed only when the candidate is added to a peer connection; a parse failure is reported
// there as an error.

#include <optional>
#include <string>

namespace platform::webrtc {

struct RTCIceCandidate {
  std::string sdp;
  int sdpMLineIndex = 0;
  std::optional<std::string> sdpMid;
  std::optional<std::string> serverUrl;  // set on local candidates gathered from a server

  RTCIceCandidate() = default;
  RTCIceCandidate(std::string candidate, int mLineIndex, std::optional<std::string> mid)
      : sdp(std::move(candidate)), sdpMLineIndex(mLineIndex), sdpMid(std::move(mid)) {}

  // "RTCIceCandidate:\n<sdpMid>\n<sdpMLineIndex>\n<sdp>\n<serverUrl>", the framework's
  // description text.
  std::string description() const;

  bool operator==(const RTCIceCandidate&) const = default;
};

}  // namespace platform::webrtc
