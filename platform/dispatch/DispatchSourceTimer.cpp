/*
 * Turns deadlines from the shared timer service into handler calls on a dispatch queue. Scheduling
 * arms one deadline at a time; when it falls due, the next is armed first, then a firing is
 * queued, or noted as missed while suspended. The queued job checks cancellation and suspension
 * again before it calls the handler. One mutex guards the state shared by callers, the timer
 * service and the queue.
 */
#include "platform/dispatch/DispatchSourceTimer.h"

#include <cmath>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/TimerService.h"

namespace platform::dispatch {

std::shared_ptr<DispatchSourceTimer> DispatchSourceTimer::make(std::shared_ptr<DispatchQueue> queue) {
    return std::shared_ptr<DispatchSourceTimer>(new DispatchSourceTimer(queue ? std::move(queue) : DispatchQueue::global()));
}

DispatchSourceTimer::DispatchSourceTimer(std::shared_ptr<DispatchQueue> queue) : queue_(std::move(queue)) {}

DispatchSourceTimer::~DispatchSourceTimer() {
    if (timerId_) TimerService::shared().cancel(timerId_);
}

void DispatchSourceTimer::schedule(double delay, double interval) {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    interval_ = interval;
    missedWhileSuspended_ = false;
    arm(Clock::now() + std::max(0.0, delay));
}

void DispatchSourceTimer::arm(double deadline) {
    if (timerId_) TimerService::shared().cancel(timerId_);
    // A weak pointer keeps a pending deadline from extending the timer's life.
    std::weak_ptr<DispatchSourceTimer> weak = weak_from_this();
    timerId_ = TimerService::shared().schedule(deadline, [weak, deadline] {
        if (auto self = weak.lock()) self->onDeadline(deadline);
    });
}

void DispatchSourceTimer::onDeadline(double deadline) {
    std::lock_guard lock(mutex_);
    timerId_ = 0;
    if (cancelled_) return;
    if (interval_ > 0) {
        // Deadlines missed while the process was busy are merged into this one firing.
        double next = deadline + interval_;
        const double now = Clock::now();
        // Skips to the first deadline after now, keeping the phase: deadline 10, interval 2, now
        // 15 gives next 12, then 12 + 2 * 2 = 16. The small addend pushes an exact hit on: at now
        // 16 the result is 18.
        if (next <= now) next += std::ceil((now - next) / interval_ + 1e-9) * interval_;
        if (next <= now) next = now + interval_;
        arm(next);
    }
    if (suspendCount_ > 0) {
        missedWhileSuspended_ = true;
    } else {
        queueFiring();
    }
}

void DispatchSourceTimer::queueFiring() {
    if (firingQueued_) return;
    firingQueued_ = true;
    std::weak_ptr<DispatchSourceTimer> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        std::function<void()> handler;
        {
            std::lock_guard lock(self->mutex_);
            // Cleared before the handler runs, so a deadline passing during a long handler can
            // queue one more firing.
            self->firingQueued_ = false;
            if (self->cancelled_) return;
            if (self->suspendCount_ > 0) {
                self->missedWhileSuspended_ = true;
                return;
            }
            // Copied so the call happens without the mutex, letting the handler suspend or cancel
            // this timer.
            handler = self->handler_;
        }
        if (handler) handler();
    });
}

void DispatchSourceTimer::setEventHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    if (!cancelled_) handler_ = std::move(handler);
}

void DispatchSourceTimer::resume() {
    std::lock_guard lock(mutex_);
    if (cancelled_ || suspendCount_ == 0) return;
    if (--suspendCount_ == 0 && missedWhileSuspended_) {
        missedWhileSuspended_ = false;
        queueFiring();
    }
}

void DispatchSourceTimer::suspend() {
    std::lock_guard lock(mutex_);
    if (!cancelled_) ++suspendCount_;
}

void DispatchSourceTimer::cancel() {
    // Declared before the lock, so the handler's captures are destroyed after the mutex is
    // released.
    std::function<void()> dropped;
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    dropped = std::move(handler_);
    if (timerId_) TimerService::shared().cancel(timerId_);
    timerId_ = 0;
}

bool DispatchSourceTimer::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

}  // namespace platform::dispatch
