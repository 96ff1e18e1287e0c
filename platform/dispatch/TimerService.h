#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace platform::dispatch {

// One thread that fires delayed jobs and timer deadlines, measured on Clock::current().
// A firing only posts work to a queue; nothing user-supplied runs on the timer thread.
class TimerService {
public:
    using Id = std::uint64_t;

    static TimerService& shared();

    // Calls fire (on the timer thread) once the clock reaches the deadline. Returns an id for cancel().
    Id schedule(double deadline, std::function<void()> fire);
    void cancel(Id id);

    // Earliest pending deadline, if any.
    std::optional<double> nextDeadline();
    // Fires every entry whose deadline is at or before the clock's current time, on the calling thread.
    void fireDue();
    // Wakes the timer thread to re-read the clock (after a clock change).
    void wake();
    // Returns once the timer thread has finished the firings it has taken (so their work is on its
    // queues): a manual clock's advance waits for it before it waits for the queues to be idle.
    void waitForFirings();

private:
    TimerService();
    struct Impl;
    Impl* impl_;
};

}  // namespace platform::dispatch
