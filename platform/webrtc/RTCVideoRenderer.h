#pragma once
// Receiver of the frames of a video track. Both calls arrive on libwebrtc's decoding/render
// thread; setSize is called before the first frame and whenever the frame size changes.

#include <optional>

#include "platform/webrtc/RTCVideoFrame.h"

namespace platform::webrtc {

struct RTCSize {
  double width = 0;
  double height = 0;
  bool operator==(const RTCSize&) const = default;
};

class RTCVideoRenderer {
 public:
  virtual ~RTCVideoRenderer() = default;
  virtual void setSize(RTCSize size) {}
  virtual void renderFrame(const std::optional<RTCVideoFrame>& frame) = 0;
};

}  // namespace platform::webrtc
