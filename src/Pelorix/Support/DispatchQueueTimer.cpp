#include "Pelorix/Support/DispatchQueueTimer.h"

namespace pelorix::sdk {

DispatchQueueTimer::DispatchQueueTimer(double timeInterval, std::shared_ptr<platform::dispatch::DispatchQueue> queue)
    : queue_(std::move(queue)), timeInterval_(timeInterval), handler_(std::make_shared<HandlerSlot>()) {
    timer_ = createTimer();
}

DispatchQueueTimer::~DispatchQueueTimer() {
    cleanUpTimer();
    handler_.reset();
}

std::shared_ptr<platform::dispatch::DispatchSourceTimer> DispatchQueueTimer::createTimer() {
    auto timer = platform::dispatch::DispatchSourceTimer::make(queue_);
    timer->schedule(timeInterval_, timeInterval_);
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
    timer_->resume();
}

void DispatchQueueTimer::suspend() {
    if (state_ == State::suspended) return;
    state_ = State::suspended;
    timer_->suspend();
}

void DispatchQueueTimer::restart() {
    cleanUpTimer();
    timer_ = createTimer();
    state_ = State::resumed;
    timer_->resume();
}

void DispatchQueueTimer::setHandler(std::function<void()> handler) {
    std::lock_guard lock(handler_->mutex);
    handler_->fn = std::move(handler);
}

}  // namespace pelorix::sdk
