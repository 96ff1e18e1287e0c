#pragma once

#include <atomic>
#include <memory>

namespace platform::dispatch {

// The one clock that every delay, timer and stopwatch of the process reads.
// monotonic(): seconds that never jump (uptime-like); wall(): seconds since the Unix epoch.
class Clock {
public:
    virtual ~Clock() = default;
    virtual double monotonic() const = 0;
    virtual double wall() const = 0;
    virtual bool isManual() const { return false; }

    // The clock in force. Starts as the system clock.
    static std::shared_ptr<Clock> current();
    static double now() { return current()->monotonic(); }
    static double wallNow() { return current()->wall(); }
    // Replaces the clock in force; tests only. Passing nullptr restores the system clock.
    static void install(std::shared_ptr<Clock> clock);
};

class SystemClock final : public Clock {
public:
    double monotonic() const override;
    double wall() const override;
};

// A clock that moves only when told. advance() steps through every timer and delayed job that falls
// due on the way, in deadline order, and after each step waits until all dispatch queues are idle,
// so that work scheduled by a firing (a new delay, a restarted timer) is seen by the rest of the step.
// Called from a job or a state container's callback, it leaves out that job and the jobs waiting for
// it (DispatchQueue::waitUntilIdle), which cannot end meanwhile.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double start = 1000.0, double wallStart = 1.7e9);
    double monotonic() const override;
    double wall() const override;
    bool isManual() const override { return true; }
    // waitForIdle = false only fires what falls due, for tests that hold a queue on purpose.
    void advance(double seconds, bool waitForIdle = true);

private:
    void set(double value);
    std::atomic<double> now_;
    double wallOffset_;
};

// Installs a ManualClock for the life of the object and restores the system clock afterwards.
class ScopedManualClock {
public:
    explicit ScopedManualClock(double start = 1000.0);
    ~ScopedManualClock();
    ScopedManualClock(const ScopedManualClock&) = delete;
    ScopedManualClock& operator=(const ScopedManualClock&) = delete;
    ManualClock& operator*() { return *clock_; }
    ManualClock* operator->() { return clock_.get(); }
    void advance(double seconds, bool waitForIdle = true) { clock_->advance(seconds, waitForIdle); }

private:
    std::shared_ptr<ManualClock> clock_;
};

}  // namespace platform::dispatch
