#pragma once
// Carries the frames of one received video track into a video source of the server's own, which a
// subscriber's sender encodes again. The input can be switched to another received track (another
// simulcast layer) or cleared (nothing is forwarded). Frames arrive on libwebrtc's decoding thread
// and are handed to the source from the forwarders' own serial queue. Thread-safe.

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/webrtc/RTCMediaSource.h"
#include "platform/webrtc/RTCMediaStreamTrack.h"
#include "platform/webrtc/RTCVideoRenderer.h"

namespace pelorix::devserver {

class FrameForwarder : public platform::webrtc::RTCVideoRenderer,
                       public std::enable_shared_from_this<FrameForwarder> {
public:
    explicit FrameForwarder(std::shared_ptr<platform::webrtc::RTCVideoSource> target);
    ~FrameForwarder() override;

    // Reads frames from `input` from now on (none: forwards nothing). Idempotent.
    void setInput(const std::shared_ptr<platform::webrtc::RTCVideoTrack>& input);
    std::shared_ptr<platform::webrtc::RTCVideoTrack> input() const;

    // Frames handed to the target so far.
    uint64_t forwardedFrames() const { return forwarded_.load(); }

    void renderFrame(const std::optional<platform::webrtc::RTCVideoFrame>& frame) override;

private:
    std::shared_ptr<platform::webrtc::RTCVideoSource> target_;
    std::shared_ptr<platform::webrtc::RTCVideoCapturer> capturer_;
    mutable std::mutex mutex_;
    std::shared_ptr<platform::webrtc::RTCVideoTrack> input_;  // guarded by mutex_
    uint64_t generation_ = 0;                                 // guarded by mutex_; counts input changes
    std::atomic<uint64_t> forwarded_{0};
};

}  // namespace pelorix::devserver
