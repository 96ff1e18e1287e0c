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

}  // namespace

FrameForwarder::FrameForwarder(std::shared_ptr<platform::webrtc::RTCVideoSource> target)
    : target_(std::move(target)), capturer_(std::make_shared<platform::webrtc::RTCVideoCapturer>(target_)) {}

// The track holds its renderers weakly and drops one that went away.
FrameForwarder::~FrameForwarder() = default;

void FrameForwarder::setInput(const std::shared_ptr<platform::webrtc::RTCVideoTrack>& input) {
    std::shared_ptr<platform::webrtc::RTCVideoTrack> old;
    {
        std::lock_guard lock(mutex_);
        if (input_ == input) return;
        old = std::exchange(input_, input);
        ++generation_;
    }
    auto self = std::static_pointer_cast<platform::webrtc::RTCVideoRenderer>(shared_from_this());
    if (old) old->remove(self);
    if (input) input->add(self);
}

std::shared_ptr<platform::webrtc::RTCVideoTrack> FrameForwarder::input() const {
    std::lock_guard lock(mutex_);
    return input_;
}

void FrameForwarder::renderFrame(const std::optional<platform::webrtc::RTCVideoFrame>& frame) {
    if (!frame || !frame->buffer()) return;
    uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (!input_) return;
        generation = generation_;
    }
    std::weak_ptr<FrameForwarder> weak = weak_from_this();
    forwardingQueue()->async([weak, generation, frame = *frame] {
        auto self = weak.lock();
        if (!self) return;
        {
            // A frame of an input that was switched away or cleared meanwhile is not forwarded.
            std::lock_guard lock(self->mutex_);
            if (!self->input_ || self->generation_ != generation) return;
        }
        self->target_->capturer(self->capturer_, frame);
        if (++self->forwarded_ == 1) {
            static const platform::logging::Logger logger("devserver");
            logger.log(platform::logging::Level::debug,
                       "first frame forwarded, " + std::to_string(frame.width()) + "x" + std::to_string(frame.height()),
                       "FrameForwarder", __FILE__, "renderFrame", __LINE__);
        }
    });
}

}  // namespace pelorix::devserver
