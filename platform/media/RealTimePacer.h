#pragma once

#include <algorithm>
#include <chrono>

namespace platform::media {

// The clock of a device that delivers media in fixed periods at a steady rate: a sound card's
// buffers, a camera's frames. Each period is due one period after the one before, so a thread
// woken a little late catches up with periods back to back and the rate over time stays exact.
// After a stall longer than the device's slack (a stopped or starved process), the periods missed
// are dropped, as a device drops what overran its buffer: delivering them all at once would hand
// the consumer seconds of media in a burst (the receivers of a stalled server then play that burst
// out as seconds of old sound before they reach the live one).
class RealTimePacer {
public:
    using Clock = std::chrono::steady_clock;

    // Not started: a period of one clock tick, due at the clock's epoch.
    RealTimePacer() : RealTimePacer(Clock::duration(1), Clock::duration(0)) {}
    // `slack`: how far behind its due time a delivery may fall with every missed period still made
    // up. A period shorter than one clock tick counts as one tick.
    RealTimePacer(Clock::duration period, Clock::duration slack)
        : period_(std::max(period, Clock::duration(1))), slack_(std::max(slack, Clock::duration(0))) {}

    // The next period is due at `first`.
    void restart(Clock::time_point first) { next_ = first; }
    Clock::time_point due() const { return next_; }

    // Whether a period is due at `now`; if so it counts as delivered.
    bool take(Clock::time_point now) {
        if (now < next_) return false;
        next_ += period_;
        if (next_ + slack_ < now) next_ = now + period_;
        return true;
    }

private:
    Clock::duration period_;
    Clock::duration slack_;
    Clock::time_point next_{};
};

}  // namespace platform::media
