#pragma once
// Carries the frames of one received video track into a video source of the server's own, which a
// subscriber's sender encodes again. The input can be switched to another received track (another
// simulcast layer) or cleared (nothing is forwarded). Frames arrive on libwebrtc's decoding thread
// and are handed to the source from the forwarders' own serial queue. Thread-safe.
//
// Until the input gives its first frame, frames of stand-ins (other layers of the same track) are
// forwarded in its place, as a forwarding server does while the layer it chose is not yet flowing:
// a simulcast publisher sends its full layer only once its bandwidth estimate allows, which takes a
// few hundred milliseconds after its connection comes up, while its small layers flow at once.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/webrtc/RTCMediaSource.h"
#include "platform/webrtc/RTCMediaStreamTrack.h"
#include "platform/webrtc/RTCVideoRenderer.h"

namespace pelorix::devserver {

class FrameForwarder : public std::enable_shared_from_this<FrameForwarder> {
public:
    explicit FrameForwarder(std::shared_ptr<platform::webrtc::RTCVideoSource> target);
    ~FrameForwarder();

    // Reads frames from `input` from now on (none: forwards nothing). `standIns` (best first) are
    // forwarded until `input` gives its first frame: only the best of them that has given a frame,
    // and none from then on. Setting the same input again keeps its state (the stand-ins are
    // taken anew only while it has given no frame yet).
    void setInput(const std::shared_ptr<platform::webrtc::RTCVideoTrack>& input,
                  const std::vector<std::shared_ptr<platform::webrtc::RTCVideoTrack>>& standIns = {});
    std::shared_ptr<platform::webrtc::RTCVideoTrack> input() const;

    // Frames handed to the target so far (stand-ins' included).
    uint64_t forwardedFrames() const { return forwarded_.load(); }
    // Whether the input has given a frame since it was set.
    bool inputStarted() const;

private:
    class Tap;
    // A frame from the tap of `rank` (0: the input, 1...: the stand-ins, best first) of the input
    // set at `generation`.
    void offer(const platform::webrtc::RTCVideoFrame& frame, size_t rank, uint64_t generation);

    std::shared_ptr<platform::webrtc::RTCVideoSource> target_;
    std::shared_ptr<platform::webrtc::RTCVideoCapturer> capturer_;
    mutable std::mutex mutex_;
    std::shared_ptr<platform::webrtc::RTCVideoTrack> input_;  // guarded by mutex_
    // Each tap with the track it reads; guarded by mutex_ (the tracks hold their renderers weakly).
    std::vector<std::pair<std::shared_ptr<platform::webrtc::RTCVideoTrack>, std::shared_ptr<Tap>>> taps_;
    uint64_t generation_ = 0;   // guarded by mutex_; counts input changes
    bool inputStarted_ = false;  // guarded by mutex_
    size_t bestStandIn_ = 0;     // guarded by mutex_; rank of the stand-in forwarded now (0: none yet)
    std::atomic<uint64_t> forwarded_{0};
};

}  // namespace pelorix::devserver
