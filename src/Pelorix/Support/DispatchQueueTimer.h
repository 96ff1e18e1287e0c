#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "Pelorix/Support/Loggable.h"
#include "platform/dispatch/DispatchSourceTimer.h"
#include "platform/dispatch/ThreadAnnotations.h"

namespace pelorix::sdk {

// A repeating timer (interval = first delay = period, zero leeway) whose handler runs on `queue`
// (the global queue when none). Made suspended; resume() and suspend() are idempotent; restart()
// starts a fresh source so the next firing is one full interval from now. Not thread-safe: the
// owner calls it from one queue at a time. Dropping the timer ends its firings, also one already
// queued.
class DispatchQueueTimer : public Loggable, public std::enable_shared_from_this<DispatchQueueTimer> {
public:
    enum class State { suspended = 0, resumed = 1 };

    explicit DispatchQueueTimer(double timeInterval, std::shared_ptr<platform::dispatch::DispatchQueue> queue = nullptr);
    ~DispatchQueueTimer() override;

    void resume();
    void suspend();
    void restart();
    // Kept for interface compatibility; does nothing.
    void reset() {}

    void setHandler(std::function<void()> handler);
    State state() const { return state_; }

private:
    // A source whose first firing is `delay` seconds from now, then one every interval.
    std::shared_ptr<platform::dispatch::DispatchSourceTimer> createTimer(double delay);
    void cleanUpTimer();

    std::shared_ptr<platform::dispatch::DispatchQueue> queue_;
    double timeInterval_;
    double createdAt_;  // Clock::now() when made
    std::shared_ptr<platform::dispatch::DispatchSourceTimer> timer_;  // null until the first resume
    struct HandlerSlot {
        platform::Mutex mutex;
        std::function<void()> fn GUARDED_BY(mutex);
    };
    // Read by the source's event handler at each firing, through a weak reference: firings after
    // the timer is gone do nothing.
    std::shared_ptr<HandlerSlot> handler_;
    State state_ = State::suspended;
};

}  // namespace pelorix::sdk
