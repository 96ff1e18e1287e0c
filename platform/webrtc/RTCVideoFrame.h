#pragma once
// A video frame: a shared pixel buffer, its rotation and its capture time. Cheap to copy.

#include <cstdint>
#include <memory>

#include "platform/webrtc/RTCTypes.h"
#include "platform/webrtc/RTCVideoFrameBuffer.h"

namespace platform::webrtc {

class RTCVideoFrame {
 public:
  RTCVideoFrame(std::shared_ptr<RTCVideoFrameBuffer> buffer, RTCVideoRotation rotation, int64_t timeStampNs)
      : buffer_(std::move(buffer)), rotation_(rotation), timeStampNs_(timeStampNs) {}

  // Size of the buffer, before rotation.
  int width() const { return buffer_ ? buffer_->width() : 0; }
  int height() const { return buffer_ ? buffer_->height() : 0; }
  RTCVideoRotation rotation() const { return rotation_; }
  int64_t timeStampNs() const { return timeStampNs_; }
  const std::shared_ptr<RTCVideoFrameBuffer>& buffer() const { return buffer_; }

  // The same frame with its buffer converted to I420.
  RTCVideoFrame newI420VideoFrame() const {
    return RTCVideoFrame(buffer_ ? std::static_pointer_cast<RTCVideoFrameBuffer>(buffer_->toI420()) : nullptr,
                         rotation_, timeStampNs_);
  }

 private:
  std::shared_ptr<RTCVideoFrameBuffer> buffer_;
  RTCVideoRotation rotation_;
  int64_t timeStampNs_;
};

}  // namespace platform::webrtc
