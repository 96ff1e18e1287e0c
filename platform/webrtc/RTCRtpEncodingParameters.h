#pragma once
// One encoding (simulcast layer) of an RTP sender: a plain value.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/webrtc/RTCTypes.h"

namespace platform::webrtc {

struct RTCRtpEncodingParameters {
  std::optional<std::string> rid;
  bool isActive = true;
  std::optional<int> maxBitrateBps;
  std::optional<int> minBitrateBps;
  std::optional<int> maxFramerate;
  std::optional<int> numTemporalLayers;
  std::optional<double> scaleResolutionDownBy;
  std::optional<uint32_t> ssrc;  // read-only: filled in by the sender
  double bitratePriority = 1.0;
  RTCPriority networkPriority = RTCPriority::low;
  bool adaptiveAudioPacketTime = false;

  bool operator==(const RTCRtpEncodingParameters&) const = default;
};

}  // namespace platform::webrtc
