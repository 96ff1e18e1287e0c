#pragma once
// Carries the frames of one received video track into a video source of the server's own, which a
// subscriber's sender encodes again. The input can be switched to another received track (another
// simulcast layer) or cleared (nothing is forwarded). Frames arrive on libwebrtc's decoding thread
// and are handed to the source from the forwarders' own serial queue. Thread-safe.
//
// While the input gives no frames, frames of stand-ins (other layers of the same track) are
// forwarded in its place, as a forwarding server does while the layer it chose is not flowing: a
// simulcast publisher sends its full layer only once its bandwidth estimate allows, which takes a
// few hundred milliseconds after its connection comes up, while its small layers flow at once; and
// it pauses its larger layers whenever its estimate falls (after a stall of the network its
// estimate starts again from the bottom and takes many seconds to allow the full layer again).
// The input counts as not flowing before its first frame and once no frame of it has come for
// kStallSeconds (longer for an input that gives frames slowly); its next frame takes over again.
//
// Frames are handed on stamped with the time they are forwarded (always later than the last).
//
// While nothing is forwarded for kKeyFrameAfterSeconds, the forwarder asks the publisher for key
// frames of the input and its stand-ins (at most once a second), as a forwarding server does for a
// subscriber whose picture stopped: after frames were lost on the way (a stall of the network or
// of the server) the decoder of a received layer can go on only from a key frame, and waiting
// for libwebrtc's own request after seconds without a decodable frame leaves the picture frozen.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/webrtc/RTCMediaSource.h"
#include "platform/webrtc/RTCMediaStreamTrack.h"
#include "platform/webrtc/RTCVideoRenderer.h"

namespace pelorix::devserver {

class FrameForwarder : public std::enable_shared_from_this<FrameForwarder> {
public:
    using Time = std::chrono::steady_clock::time_point;
    // What the forwarder reads the time from to judge whether a layer flows (by default the steady
    // clock). Called on the threads that deliver frames and on the forwarders' queue.
    using Clock = std::function<Time()>;

    explicit FrameForwarder(std::shared_ptr<platform::webrtc::RTCVideoSource> target, Clock clock = {});
    ~FrameForwarder();

    // How long an input that gave frames may give none before stand-ins take its place, at least:
    // some seven frames of a camera. A publisher that resumes after a stall of the server pauses
    // its full layer for about a second while its estimate climbs again; a wait as long as that
    // pause left its views without a frame for a whole second.
    static constexpr double kStallSeconds = 0.5;
    static constexpr double kKeyFrameAfterSeconds = 0.5;

    // Reads frames from `input` from now on (none: forwards nothing). `standIns` (best first) are
    // forwarded while `input` is not flowing: only the best of them that flows (a better one that
    // gave no frame for as long as the input counts as not flowing), and none while the input
    // flows. Setting the same input again keeps its state (the stand-ins are taken anew only while
    // it has given no frame yet).
    void setInput(const std::shared_ptr<platform::webrtc::RTCVideoTrack>& input,
                  const std::vector<std::shared_ptr<platform::webrtc::RTCVideoTrack>>& standIns = {});
    std::shared_ptr<platform::webrtc::RTCVideoTrack> input() const;

    // Frames handed to the target so far (stand-ins' included).
    uint64_t forwardedFrames() const { return forwarded_.load(); }
    // Whether the input has given a frame since it was set.
    bool inputStarted() const;
    // Whether a stand-in's frames are forwarded now (the input not flowing).
    bool standingIn() const;
    // How many times key frames were asked for so far.
    uint64_t keyFrameRequests() const { return keyFrameRequests_.load(); }

private:
    class Tap;
    // A frame from the tap of `rank` (0: the input, 1...: the stand-ins, best first) of the input
    // set at `generation`.
    void offer(const platform::webrtc::RTCVideoFrame& frame, size_t rank, uint64_t generation);

    std::shared_ptr<platform::webrtc::RTCVideoSource> target_;
    std::shared_ptr<platform::webrtc::RTCVideoCapturer> capturer_;
    const Clock clock_;
    mutable std::mutex mutex_;
    std::shared_ptr<platform::webrtc::RTCVideoTrack> input_;  // guarded by mutex_
    // Each tap with the track it reads; guarded by mutex_ (the tracks hold their renderers weakly).
    std::vector<std::pair<std::shared_ptr<platform::webrtc::RTCVideoTrack>, std::shared_ptr<Tap>>> taps_;
    // Seconds without a frame after which the tap of `rank` counts as not flowing. Callers hold mutex_.
    double stallSeconds(size_t rank) const;
    // Runs on the forwarders' queue every quarter second while an input is set: asks for key
    // frames when nothing was forwarded for kKeyFrameAfterSeconds.
    void watch();

    uint64_t generation_ = 0;   // guarded by mutex_; counts input changes
    bool inputStarted_ = false;  // guarded by mutex_
    // Guarded by mutex_: when each tap (by rank) last gave a frame, and its usual time between
    // frames (a running mean of the gaps up to a few seconds).
    std::vector<std::optional<Time>> lastFrame_;
    std::vector<double> frameInterval_;
    size_t forwarding_ = 0;  // guarded by mutex_; rank whose frames are forwarded now
    Time lastForwarded_{};   // guarded by mutex_; when a frame was last forwarded (or the input set)
    std::optional<Time> lastKeyFrameRequest_;  // guarded by mutex_
    bool watching_ = false;  // guarded by mutex_; watch() is scheduled
    std::atomic<uint64_t> keyFrameRequests_{0};
    std::atomic<int64_t> lastStampNs_{0};  // written on the forwarders' queue only
    std::atomic<uint64_t> forwarded_{0};
};

}  // namespace pelorix::devserver
