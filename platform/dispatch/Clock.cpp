/*
 * Keeps one process-wide clock behind a mutex, with a real and a hand-moved implementation.
 * Readers get a shared_ptr copy, so a replaced clock lives on until they let go of it. The manual
 * clock steps from deadline to deadline, firing timers and letting their work settle before it
 * looks for the next.
 */
#include "platform/dispatch/Clock.h"

#include <chrono>
#include <mutex>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/TimerService.h"

namespace platform::dispatch {
namespace {

std::mutex& clockMutex() {
    // Never deleted, so threads still running during static destruction can lock it.
    static auto* m = new std::mutex();
    return *m;
}

std::shared_ptr<Clock>& clockSlot() {
    static auto* slot = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
    return *slot;
}

}  // namespace

std::shared_ptr<Clock> Clock::current() {
    std::lock_guard lock(clockMutex());
    return clockSlot();
}

void Clock::install(std::shared_ptr<Clock> clock) {
    {
        std::lock_guard lock(clockMutex());
        clockSlot() = clock ? std::move(clock) : std::make_shared<SystemClock>();
    }
    TimerService::shared().wake();
}

double SystemClock::monotonic() const {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double SystemClock::wall() const {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The offset stays fixed, so both times move together: the defaults 1000 and 1.7e9 give
// 1699999000.
ManualClock::ManualClock(double start, double wallStart) : now_(start), wallOffset_(wallStart - start) {}

double ManualClock::monotonic() const { return now_.load(); }

double ManualClock::wall() const { return now_.load() + wallOffset_; }

void ManualClock::set(double value) { now_.store(value); }

void ManualClock::advance(double seconds, bool waitForIdle) {
    auto& timers = TimerService::shared();
    // The timer thread may take a due entry itself (woken by a new schedule after the clock moved);
    // its firing must have reached its queue before the queues can be judged idle.
    auto settle = [waitForIdle, &timers] {
        timers.waitForFirings();
        if (waitForIdle) DispatchQueue::waitUntilIdle();
    };
    const double target = monotonic() + (seconds > 0 ? seconds : 0);
    // With waitForIdle, jobs already queued end first, so delays they add count in this step.
    settle();
    for (;;) {
        auto next = timers.nextDeadline();
        if (!next || *next > target) break;
        // An overdue entry fires without moving the clock back. From 1000, advance(5) with
        // deadlines 1002 and 1007 stops at 1002, then ends at 1005.
        if (*next > monotonic()) set(*next);
        timers.fireDue();
        settle();
    }
    set(target);
    timers.fireDue();
    settle();
}

ScopedManualClock::ScopedManualClock(double start) : clock_(std::make_shared<ManualClock>(start)) {
    DispatchQueue::waitUntilIdle();
    Clock::install(clock_);
}

ScopedManualClock::~ScopedManualClock() {
    // Queued jobs finish on manual time before the system clock returns.
    DispatchQueue::waitUntilIdle();
    Clock::install(nullptr);
}

}  // namespace platform::dispatch
