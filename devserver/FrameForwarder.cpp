#include "devserver/FrameForwarder.h"

#include "platform/logging/Logging.h"

namespace pelorix::devserver {

namespace {

std::shared_ptr<platform::dispatch::DispatchQueue> forwardingQueue() {
    // Kept for the process: frames may still be on their way while it ends.
    static auto* queue = new std::shared_ptr<platform::dispatch::DispatchQueue>(
        platform::dispatch::DispatchQueue::serial("devserver.frames"));
    return *queue;
}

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

FrameForwarder::FrameForwarder(std::shared_ptr<platform::webrtc::RTCVideoSource> target)
    : target_(std::move(target)), capturer_(std::make_shared<platform::webrtc::RTCVideoCapturer>(target_)) {}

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
        bestStandIn_ = 0;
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

void FrameForwarder::offer(const platform::webrtc::RTCVideoFrame& frame, size_t rank, uint64_t generation) {
    {
        std::lock_guard lock(mutex_);
        if (!input_ || generation_ != generation) return;
        if (rank == 0) {
            if (!inputStarted_ && bestStandIn_ != 0) trace("the chosen layer started; its stand-in is dropped");
            inputStarted_ = true;
        } else {
            // A stand-in: only until the input starts, and only the best one that has given a frame.
            if (inputStarted_ || (bestStandIn_ != 0 && rank > bestStandIn_)) return;
            bestStandIn_ = rank;
        }
    }
    std::weak_ptr<FrameForwarder> weak = weak_from_this();
    forwardingQueue()->async([weak, generation, rank, frame] {
        auto self = weak.lock();
        if (!self) return;
        {
            // A frame of an input that was switched away or cleared meanwhile is not forwarded, nor
            // one of a stand-in once the input has started or a better stand-in has.
            std::lock_guard lock(self->mutex_);
            if (!self->input_ || self->generation_ != generation) return;
            if (rank != 0 && (self->inputStarted_ || rank > self->bestStandIn_)) return;
        }
        self->target_->capturer(self->capturer_, frame);
        if (++self->forwarded_ == 1) {
            trace("first frame forwarded, " + std::to_string(frame.width()) + "x" + std::to_string(frame.height()) +
                  (rank == 0 ? "" : " (a stand-in layer)"));
        }
    });
}

}  // namespace pelorix::devserver
