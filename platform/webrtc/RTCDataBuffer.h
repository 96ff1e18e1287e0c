#pragma once
// A message of a data channel: bytes plus the binary/text flag. A plain value.

#include <cstdint>
#include <string>
#include <vector>

namespace platform::webrtc {

struct RTCDataBuffer {
  std::vector<uint8_t> data;
  bool isBinary = true;

  RTCDataBuffer() = default;
  RTCDataBuffer(std::vector<uint8_t> bytes, bool binary) : data(std::move(bytes)), isBinary(binary) {}
  static RTCDataBuffer text(const std::string& s) {
    return RTCDataBuffer(std::vector<uint8_t>(s.begin(), s.end()), false);
  }

  bool operator==(const RTCDataBuffer&) const = default;
};

}  // namespace platform::webrtc
