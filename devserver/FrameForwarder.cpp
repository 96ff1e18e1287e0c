#include "devserver/FrameForwarder.h"

#include <algorithm>

#include "platform/logging/Logging.h"

namespace pelorix::devserver {

namespace {

std::shared_ptr<platform::dispatch::DispatchQueue> forwardingQueue() {
    // Kept for the process: frames may still be on their way while it ends.
    static auto* queue = new std::shared_ptr<platform::dispatch::DispatchQueue>(
        platform::dispatch::DispatchQueue::serial("devserver.frames"));
    return *queue;
}

// How often a forwarder with an input checks that frames come through.
constexpr double kWatchSeconds = 0.25;

void trace(const std::string& message) {
    static const platform::logging::Logger logger("devserver");
    logger.log(platform::logging::Level::debug, message, "FrameForwarder", __FILE__, "trace", __LINE__);
}

}  // namespace

// One input's renderer: hands its frames to the forwarder with its rank.
class FrameForwarder::Tap : public platform::webrtc::RTCVideoRenderer {
public:
    Tap(std::weak_ptr<FrameForwarder> owner, size_t rank, uint64_t generation)
        : owner_(std::move(owner)), rank_(rank), generation_(generation) {}
    void setSize(platform::webrtc::RTCSize) override {}
    void renderFrame(const std::optional<platform::webrtc::RTCVideoFrame>& frame) override {
        if (!frame || !frame->buffer()) return;
        if (auto owner = owner_.lock()) owner->offer(*frame, rank_, generation_);
    }

private:
    std::weak_ptr<FrameForwarder> owner_;
    size_t rank_;
    uint64_t generation_;
};

FrameForwarder::FrameForwarder(std::shared_ptr<platform::webrtc::RTCVideoSource> target, Clock clock)
    : target_(std::move(target)),
      capturer_(std::make_shared<platform::webrtc::RTCVideoCapturer>(target_)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

// The tracks hold their renderers weakly and drop the taps that went with it. (Not removed here:
// the last reference may go on a decoding thread, inside a delivery of the very track.)
FrameForwarder::~FrameForwarder() = default;

void FrameForwarder::setInput(const std::shared_ptr<platform::webrtc::RTCVideoTrack>& input,
                              const std::vector<std::shared_ptr<platform::webrtc::RTCVideoTrack>>& standIns) {
    decltype(taps_) old, added;
    {
        std::lock_guard lock(mutex_);
        if (input_ == input && (!input || inputStarted_)) return;
        input_ = input;
        const uint64_t generation = ++generation_;
        inputStarted_ = false;
        forwarding_ = 0;
        old = std::exchange(taps_, {});
        if (input) {
            std::vector<std::shared_ptr<platform::webrtc::RTCVideoTrack>> tracks{input};
            for (const auto& s : standIns) {
                if (s && s != input) tracks.push_back(s);
            }
            for (size_t rank = 0; rank < tracks.size(); ++rank) {
                taps_.emplace_back(tracks[rank], std::make_shared<Tap>(weak_from_this(), rank, generation));
            }
            added = taps_;
        }
        lastFrame_.assign(taps_.size(), std::nullopt);
        frameInterval_.assign(taps_.size(), 0.0);
        lastForwarded_ = clock_();
        lastKeyFrameRequest_.reset();
        if (input && !watching_) {
            watching_ = true;
            std::weak_ptr<FrameForwarder> weak = weak_from_this();
            forwardingQueue()->asyncAfter(kWatchSeconds, [weak] {
                if (auto self = weak.lock()) self->watch();
            });
        }
    }
    for (auto& [track, tap] : old) track->remove(tap);
    for (auto& [track, tap] : added) track->add(tap);
}

std::shared_ptr<platform::webrtc::RTCVideoTrack> FrameForwarder::input() const {
    std::lock_guard lock(mutex_);
    return input_;
}

bool FrameForwarder::inputStarted() const {
    std::lock_guard lock(mutex_);
    return inputStarted_;
}

bool FrameForwarder::standingIn() const {
    std::lock_guard lock(mutex_);
    return input_ && forwarding_ != 0;
}

void FrameForwarder::watch() {
    std::vector<std::shared_ptr<platform::webrtc::RTCVideoTrack>> tracks;
    {
        std::lock_guard lock(mutex_);
        if (!input_) {
            watching_ = false;
            return;
        }
        const Time now = clock_();
        auto since = [&](Time t) { return std::chrono::duration<double>(now - t).count(); };
        if (since(lastForwarded_) >= kKeyFrameAfterSeconds &&
            (!lastKeyFrameRequest_ || since(*lastKeyFrameRequest_) >= 1.0)) {
            lastKeyFrameRequest_ = now;
            for (const auto& [track, tap] : taps_) tracks.push_back(track);
        }
    }
    if (!tracks.empty()) {
        if (++keyFrameRequests_ == 1 || keyFrameRequests_ % 10 == 0) {
            trace("nothing forwarded for a while; key frames asked for (" + std::to_string(keyFrameRequests_.load()) +
                  " times so far)");
        }
        for (const auto& track : tracks) track->requestKeyFrame();
    }
    std::weak_ptr<FrameForwarder> weak = weak_from_this();
    forwardingQueue()->asyncAfter(kWatchSeconds, [weak] {
        if (auto self = weak.lock()) self->watch();
    });
}

double FrameForwarder::stallSeconds(size_t rank) const {
    // A slow input (a still shared screen) is given a few of its own gaps.
    return std::clamp(4 * frameInterval_[rank], kStallSeconds, 4 * kStallSeconds);
}

void FrameForwarder::offer(const platform::webrtc::RTCVideoFrame& frame, size_t rank, uint64_t generation) {
    {
        std::lock_guard lock(mutex_);
        if (!input_ || generation_ != generation || rank >= lastFrame_.size()) return;
        const Time now = clock_();
        auto& last = lastFrame_[rank];
        if (last) {
            const double gap = std::chrono::duration<double>(now - *last).count();
            if (gap < 3.0) frameInterval_[rank] = frameInterval_[rank] == 0 ? gap : 0.9 * frameInterval_[rank] + 0.1 * gap;
        }
        last = now;
        auto flowing = [&](size_t r) {
            return lastFrame_[r] && std::chrono::duration<double>(now - *lastFrame_[r]).count() < stallSeconds(r);
        };
        if (rank == 0) {
            if (forwarding_ != 0) trace(inputStarted_ ? "the chosen layer flows again; its stand-in is dropped"
                                                      : "the chosen layer started; its stand-in is dropped");
            inputStarted_ = true;
        } else {
            // A stand-in: only while the input does not flow, and only the best one that flows.
            if (flowing(0)) return;
            for (size_t better = 1; better < rank; ++better) {
                if (flowing(better)) return;
            }
            if (forwarding_ == 0 && inputStarted_) trace("the chosen layer stopped; a stand-in takes its place");
        }
        forwarding_ = rank;
    }
    std::weak_ptr<FrameForwarder> weak = weak_from_this();
    forwardingQueue()->async([weak, generation, rank, frame] {
        auto self = weak.lock();
        if (!self) return;
        {
            // A frame of an input that was switched away or cleared meanwhile is not forwarded, nor
            // one of a tap that another has taken over from since (the input flowing again, or a
            // better stand-in).
            std::lock_guard lock(self->mutex_);
            if (!self->input_ || self->generation_ != generation) return;
            if (rank != self->forwarding_) return;
            self->lastForwarded_ = self->clock_();
        }
        // Captured now, as far as the server's encoder is concerned. A decoded frame carries the
        // time its receiver meant to show it, which is no capture clock: it jumps when the
        // receiver's timing starts again after a gap (seconds ahead after a stall), and differs
        // between layers; the encoder drops every frame stamped no later than the last one, so
        // such stamps would hold the picture until the clock caught up.
        int64_t stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch()).count();
        stamp = self->lastStampNs_ = std::max(stamp, self->lastStampNs_.load() + 1000);
        self->target_->capturer(self->capturer_,
                                platform::webrtc::RTCVideoFrame(frame.buffer(), frame.rotation(), stamp));
        if (++self->forwarded_ == 1) {
            trace("first frame forwarded, " + std::to_string(frame.width()) + "x" + std::to_string(frame.height()) +
                  (rank == 0 ? "" : " (a stand-in layer)"));
        }
    });
}

}  // namespace pelorix::devserver
