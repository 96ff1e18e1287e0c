/*
 * Turns a repeating timer on the main queue into calls of a target. Timer events go through
 * fire(), which stamps the time and calls the target; pausing suspends the timer, and invalidating
 * drops both timer and target. One mutex guards the state, and the link must be owned by a
 * shared_ptr, as create() gives, because the timer's handler refers to it weakly.
 */
#include "platform/uikit/CADisplayLink.h"

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"

namespace platform::uikit {

using platform::dispatch::Clock;
using platform::dispatch::DispatchQueue;
using platform::dispatch::DispatchSourceTimer;

std::shared_ptr<CADisplayLink> CADisplayLink::create(Target target) {
    return std::shared_ptr<CADisplayLink>(new CADisplayLink(std::move(target)));
}

CADisplayLink::~CADisplayLink() {
    if (timer_) timer_->cancel();
}

void CADisplayLink::addToMainRunLoop() {
    std::lock_guard lock(mutex_);
    if (invalidated_ || running_) return;
    running_ = true;
    timer_ = DispatchSourceTimer::make(DispatchQueue::main());
    // A strong reference here would form a cycle (link, timer, handler, link) that only
    // invalidate() could break.
    timer_->setEventHandler([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->fire();
    });
    reschedule();
    if (!paused_) timer_->resume();
}

void CADisplayLink::reschedule() {
    const double interval = 1.0 / (preferredFramesPerSecond_ > 0 ? preferredFramesPerSecond_ : 60);
    timer_->schedule(interval, interval);
}

void CADisplayLink::invalidate() {
    // Declared outside the locked block so that the target and its captures are destroyed after
    // the mutex is released.
    Target released;
    {
        std::lock_guard lock(mutex_);
        invalidated_ = true;
        running_ = false;
        if (timer_) timer_->cancel();
        timer_.reset();
        released = std::move(target_);
        target_ = nullptr;
    }
}

bool CADisplayLink::isPaused() const {
    std::lock_guard lock(mutex_);
    return paused_;
}

void CADisplayLink::setPaused(bool paused) {
    std::lock_guard lock(mutex_);
    // Ignoring an unchanged value keeps suspend() and resume() paired.
    if (paused_ == paused) return;
    paused_ = paused;
    if (!timer_) return;
    if (paused) {
        timer_->suspend();
    } else {
        reschedule();
        timer_->resume();
    }
}

int CADisplayLink::preferredFramesPerSecond() const {
    std::lock_guard lock(mutex_);
    return preferredFramesPerSecond_;
}

void CADisplayLink::setPreferredFramesPerSecond(int fps) {
    std::lock_guard lock(mutex_);
    preferredFramesPerSecond_ = fps < 0 ? 0 : fps;
    if (timer_) reschedule();
}

double CADisplayLink::timestamp() const {
    std::lock_guard lock(mutex_);
    return timestamp_;
}

double CADisplayLink::duration() const {
    std::lock_guard lock(mutex_);
    return 1.0 / (preferredFramesPerSecond_ > 0 ? preferredFramesPerSecond_ : 60);
}

void CADisplayLink::fire() {
    Target target;
    {
        std::lock_guard lock(mutex_);
        if (invalidated_ || paused_ || !target_) return;
        timestamp_ = Clock::now();
        // The copy lets the target run without the mutex, so it can pause or invalidate this link,
        // and it outlives an invalidate() made during the call.
        target = target_;
    }
    target(*this);
}

}  // namespace platform::uikit
