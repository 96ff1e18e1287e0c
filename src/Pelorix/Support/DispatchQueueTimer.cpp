#include "Pelorix/Support/DispatchQueueTimer.h"

#include <algorithm>

#include "platform/dispatch/Clock.h"

namespace pelorix::sdk {

// The source is made at the first resume: a timer that is never resumed (a remote publication's
// adaptive-stream timer until a track is attached, one per publication of a large room) puts
// nothing on the timer service. Its first deadline is still one interval after the timer was made.
DispatchQueueTimer::DispatchQueueTimer(double timeInterval, std::shared_ptr<platform::dispatch::DispatchQueue> queue)
    : queue_(std::move(queue)),
      timeInterval_(timeInterval),
      createdAt_(platform::dispatch::Clock::now()),
      handler_(std::make_shared<HandlerSlot>()) {}

DispatchQueueTimer::~DispatchQueueTimer() {
    cleanUpTimer();
    handler_.reset();
}

std::shared_ptr<platform::dispatch::DispatchSourceTimer> DispatchQueueTimer::createTimer(double delay) {
    auto timer = platform::dispatch::DispatchSourceTimer::make(queue_);
    timer->schedule(delay, timeInterval_);
    std::weak_ptr<HandlerSlot> weakHandler = handler_;
    timer->setEventHandler([weakHandler] {
        auto slot = weakHandler.lock();
        if (!slot) return;
        std::function<void()> fn;
        {
            std::lock_guard lock(slot->mutex);
            fn = slot->fn;
        }
        if (fn) fn();
    });
    return timer;
}

void DispatchQueueTimer::cleanUpTimer() {
    if (!timer_) return;
    timer_->setEventHandler(nullptr);
    timer_->cancel();
    if (state_ == State::suspended) {
        state_ = State::resumed;
        timer_->resume();
    }
}

void DispatchQueueTimer::resume() {
    if (state_ == State::resumed) return;
    state_ = State::resumed;
    // A deadline that passed before the first resume gives one prompt firing, as a missed one does.
    if (!timer_) timer_ = createTimer(std::max(0.0, createdAt_ + timeInterval_ - platform::dispatch::Clock::now()));
    timer_->resume();
}

void DispatchQueueTimer::suspend() {
    if (state_ == State::suspended) return;
    state_ = State::suspended;
    if (timer_) timer_->suspend();
}

void DispatchQueueTimer::restart() {
    cleanUpTimer();
    timer_ = createTimer(timeInterval_);
    state_ = State::resumed;
    timer_->resume();
}

void DispatchQueueTimer::setHandler(std::function<void()> handler) {
    std::lock_guard lock(handler_->mutex);
    handler_->fn = std::move(handler);
}

}  // namespace pelorix::sdk
