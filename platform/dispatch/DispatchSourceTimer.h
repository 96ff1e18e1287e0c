#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/ThreadAnnotations.h"

namespace platform::dispatch {

// A repeating timer source with zero leeway. Made suspended; resume() and suspend() nest like a
// counter. Deadlines are fixed by schedule(): firings that fall due while suspended are not made up
// one by one, at most one follows the resume. A firing whose handler has not yet run is not queued
// a second time. After cancel() the handler is never called again.
class DispatchSourceTimer : public std::enable_shared_from_this<DispatchSourceTimer> {
public:
    // queue: where the handler runs; nullptr means the global queue.
    static std::shared_ptr<DispatchSourceTimer> make(std::shared_ptr<DispatchQueue> queue);
    ~DispatchSourceTimer();

    // First firing `delay` seconds from now, then every `interval` seconds (interval <= 0: once).
    void schedule(double delay, double interval);
    void setEventHandler(std::function<void()> handler);
    void resume();
    void suspend();
    void cancel();
    bool isCancelled() const;

private:
    explicit DispatchSourceTimer(std::shared_ptr<DispatchQueue> queue);
    void arm(double deadline) REQUIRES(mutex_);
    void onDeadline(double deadline) EXCLUDES(mutex_);
    void queueFiring() REQUIRES(mutex_);

    std::shared_ptr<DispatchQueue> queue_;
    mutable platform::Mutex mutex_;
    std::function<void()> handler_ GUARDED_BY(mutex_);
    double interval_ GUARDED_BY(mutex_) = 0;
    int suspendCount_ GUARDED_BY(mutex_) = 1;
    bool cancelled_ GUARDED_BY(mutex_) = false;
    bool missedWhileSuspended_ GUARDED_BY(mutex_) = false;
    bool firingQueued_ GUARDED_BY(mutex_) = false;
    std::uint64_t timerId_ GUARDED_BY(mutex_) = 0;
};

}  // namespace platform::dispatch
