#pragma once
// The ICE candidate as it travels in trickle messages: a compact JSON object with
// "candidate" (the SDP candidate line), "sdpMLineIndex" (a number) and "sdpMid" (a string, left
// out when absent). Readers take the keys in any order, treat "sdpMid": null like an absent
// key and ignore other keys.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/webrtc/RTCIceCandidate.h"

namespace pelorix::sdk {

struct IceCandidate {
  std::string sdp;
  int32_t sdpMLineIndex = 0;
  std::optional<std::string> sdpMid;

  IceCandidate() = default;
  IceCandidate(std::string candidate, int32_t mLineIndex, std::optional<std::string> mid)
      : sdp(std::move(candidate)), sdpMLineIndex(mLineIndex), sdpMid(std::move(mid)) {}
  explicit IceCandidate(const platform::webrtc::RTCIceCandidate& candidate);

  // Throws InternalError.convert "Failed to convert Data to String" when a field is not valid
  // UTF-8.
  std::string toJsonString() const;

  // Throws InternalError.convert "Failed to convert String to Data" for text that is not
  // valid UTF-8, and the JSON decoder's error (IceCandidateDecodingError) for text that is no
  // JSON object, lacks "candidate" or "sdpMLineIndex", has a value of the wrong type or an
  // index outside the signed 32-bit range.
  static IceCandidate fromJsonString(const std::string& text);

  bool operator==(const IceCandidate&) const = default;
};

// The error of the candidate JSON decoder; what() names the problem.
class IceCandidateDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// RTCIceCandidate.init(fromJsonString:): the WebRTC candidate of a trickled JSON text; throws
// as IceCandidate::fromJsonString does.
platform::webrtc::RTCIceCandidate rtcIceCandidateFromJsonString(const std::string& text);

}  // namespace pelorix::sdk
