#pragma once
// The capturer-delegate frame interface: a capturer hands each frame to its delegate (a video
// source, or anything else that takes frames). RTCVideoCapturer is the plain capturer object
// named in every hand-off; it holds its delegate weakly.

#include <memory>
#include <mutex>

#include "platform/webrtc/RTCVideoFrame.h"

namespace platform::webrtc {

class RTCVideoCapturer;

class RTCVideoCapturerDelegate {
 public:
  virtual ~RTCVideoCapturerDelegate() = default;
  // Takes one frame; called on the capturing thread.
  virtual void capturer(const std::shared_ptr<RTCVideoCapturer>& capturer, const RTCVideoFrame& frame) = 0;
  // Takes one frame of NV12 planes lent by their owner, with no frame buffer around them; answers
  // false, taking nothing, when this delegate only takes RTCVideoFrame (the caller then wraps them).
  virtual bool capturerNV12(const std::shared_ptr<RTCVideoCapturer>& /*capturer*/, RTCBorrowedNV12Planes& /*planes*/,
                            RTCVideoRotation /*rotation*/, int64_t /*timeStampNs*/) {
    return false;
  }
};

class RTCVideoCapturer : public std::enable_shared_from_this<RTCVideoCapturer> {
 public:
  explicit RTCVideoCapturer(std::weak_ptr<RTCVideoCapturerDelegate> delegate = {}) : delegate_(std::move(delegate)) {}
  virtual ~RTCVideoCapturer() = default;

  std::shared_ptr<RTCVideoCapturerDelegate> delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
  }
  void setDelegate(std::weak_ptr<RTCVideoCapturerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
  }

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<RTCVideoCapturerDelegate> delegate_;
};

}  // namespace platform::webrtc
