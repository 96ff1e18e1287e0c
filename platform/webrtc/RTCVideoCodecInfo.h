#pragma once
// A video codec a codec factory offers: name plus format parameters. A plain value.

#include <map>
#include <string>

namespace platform::webrtc {

inline constexpr const char* kRTCVideoCodecVp8Name = "VP8";
inline constexpr const char* kRTCVideoCodecVp9Name = "VP9";
inline constexpr const char* kRTCVideoCodecAv1Name = "AV1";
inline constexpr const char* kRTCVideoCodecH264Name = "H264";

struct RTCVideoCodecInfo {
  std::string name;
  std::map<std::string, std::string> parameters;

  RTCVideoCodecInfo() = default;
  explicit RTCVideoCodecInfo(std::string codecName, std::map<std::string, std::string> params = {})
      : name(std::move(codecName)), parameters(std::move(params)) {}

  bool operator==(const RTCVideoCodecInfo&) const = default;
};

}  // namespace platform::webrtc
