#pragma once
// Settings of a new data channel: a plain value. -1 means "not set" (reliable delivery).

#include <string>

namespace platform::webrtc {

struct RTCDataChannelConfiguration {
  bool isOrdered = true;
  int maxPacketLifeTime = -1;  // milliseconds
  int maxRetransmits = -1;
  bool isNegotiated = false;
  int channelId = -1;
  std::string protocol;

  bool operator==(const RTCDataChannelConfiguration&) const = default;
};

}  // namespace platform::webrtc
