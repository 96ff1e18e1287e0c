#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch/DispatchQueue.h"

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
    void arm(double deadline);
    void onDeadline(double deadline);
    void queueFiring();  // mutex_ held

    std::shared_ptr<DispatchQueue> queue_;
    mutable std::mutex mutex_;
    std::function<void()> handler_;
    double interval_ = 0;
    int suspendCount_ = 1;
    bool cancelled_ = false;
    bool missedWhileSuspended_ = false;
    bool firingQueued_ = false;
    std::uint64_t timerId_ = 0;
};

}  // namespace platform::dispatch
