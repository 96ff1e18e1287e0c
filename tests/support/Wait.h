#pragma once
// The one bounded wait of the tests. `waitUntil` re-evaluates a predicate whenever a recorder
// notifies a `Signal` (the process-wide `events()` unless a test passes its own) and at least
// every few milliseconds, so a predicate that polls state owned by other threads progresses too.
// It never sleeps past the limit and never waits without one.
//
// It returns a gtest assertion result: `ASSERT_TRUE(waitUntil(...))` names the awaited condition
// (the expression, or the `what` text when given) and the limit that passed.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace pelorix::testing {

// A wait limit, written as seconds (`5`, `20.0`) or as a chrono duration (`500ms`, `10s`).
class WaitLimit {
public:
    WaitLimit(double seconds)  // NOLINT(google-explicit-constructor): call sites write plain seconds
        : limit_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds))) {}
    template <class Rep, class Period>
    WaitLimit(std::chrono::duration<Rep, Period> limit)  // NOLINT(google-explicit-constructor)
        : limit_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit)) {}

    std::chrono::steady_clock::duration duration() const { return limit_; }
    double seconds() const { return std::chrono::duration<double>(limit_).count(); }

private:
    std::chrono::steady_clock::duration limit_;
};

// Long enough for real media under sanitizers on a loaded machine; a passing wait returns as soon
// as its condition holds, so only a failing one costs the whole limit.
inline const WaitLimit kWaitLimit{std::chrono::seconds(20)};

// How often a wait re-checks its predicate when nothing notifies.
inline constexpr std::chrono::milliseconds kWaitTick{10};

// Something was recorded: wakes the waits on this signal.
class Signal {
public:
    void notify() {
        {
            std::lock_guard lock(mutex_);
            ++generation_;
        }
        cv_.notify_all();
    }

    // `tick` bounds the time between checks when nothing notifies: longer for a costly predicate.
    ::testing::AssertionResult waitUntil(const std::string& what, const std::function<bool()>& pred,
                                         WaitLimit limit = kWaitLimit, std::chrono::milliseconds tick = kWaitTick) {
        const auto deadline = std::chrono::steady_clock::now() + limit.duration();
        while (true) {
            if (pred()) return ::testing::AssertionSuccess();
            std::unique_lock lock(mutex_);
            const auto seen = generation_;
            if (std::chrono::steady_clock::now() >= deadline) break;
            cv_.wait_for(lock, tick, [&] { return generation_ != seen; });
        }
        if (pred()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "waited " << limit.seconds() << " s for " << what << "; it never held";
    }
    ::testing::AssertionResult waitUntil(const std::function<bool()>& pred, WaitLimit limit = kWaitLimit,
                                         std::chrono::milliseconds tick = kWaitTick) {
        return waitUntil("the condition", pred, limit, tick);
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t generation_ = 0;
};

// The signal shared recorders notify.
inline Signal& events() {
    static Signal signal;
    return signal;
}

inline ::testing::AssertionResult waitUntil(const std::function<bool()>& pred, WaitLimit limit = kWaitLimit,
                                            std::chrono::milliseconds tick = kWaitTick) {
    return events().waitUntil(pred, limit, tick);
}
inline ::testing::AssertionResult waitUntil(const std::string& what, const std::function<bool()>& pred,
                                            WaitLimit limit = kWaitLimit, std::chrono::milliseconds tick = kWaitTick) {
    return events().waitUntil(what, pred, limit, tick);
}

}  // namespace pelorix::testing
