#pragma once
// The recording half of a test delegate: a thread-safe log of the events it heard, in order, with
// bounded waits for an event, a count or any condition on the log. A delegate keeps an EventLog
// and calls `record` from its callbacks (on whatever thread they come); the test reads and waits
// from its own thread. Waits use support/Wait.h.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/Wait.h"

namespace pelorix::testing {

template <class Event = std::string>
class EventLog {
public:
    void record(Event event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        signal_.notify();
    }

    // Every event so far, in order.
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    size_t size() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    size_t count(const Event& event) const {
        std::lock_guard lock(mutex_);
        return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
    }
    bool contains(const Event& event) const { return count(event) > 0; }
    // Every event so far, in order, leaving the log empty.
    std::vector<Event> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    // Drops every event equal to `event` (a marker a helper recorded for itself).
    void erase(const Event& event) {
        std::lock_guard lock(mutex_);
        events_.erase(std::remove(events_.begin(), events_.end(), event), events_.end());
    }
    // Runs `f` on the log under its lock.
    template <class F>
    auto read(F&& f) const {
        std::lock_guard lock(mutex_);
        return f(static_cast<const std::vector<Event>&>(events_));
    }

    // Until `pred(events)` holds.
    ::testing::AssertionResult waitUntil(const std::function<bool(const std::vector<Event>&)>& pred,
                                         WaitLimit limit = kWaitLimit) {
        return signal_.waitUntil("a condition on the recorded events", [&] { return read(pred); }, limit);
    }
    // Until `event` has been recorded.
    ::testing::AssertionResult waitFor(const Event& event, WaitLimit limit = kWaitLimit) {
        auto result = waitUntil(
            [&](const std::vector<Event>& events) { return std::find(events.begin(), events.end(), event) != events.end(); },
            limit);
        if constexpr (requires(std::ostream& o) { o << event; }) {
            if (!result) result << " (awaited event: " << event << ")";
        }
        return result;
    }
    // Until at least `n` events have been recorded; returns every event recorded by then (fewer than
    // `n` when the limit passed).
    std::vector<Event> waitForCount(size_t n, WaitLimit limit = kWaitLimit) {
        waitUntil([&](const std::vector<Event>& events) { return events.size() >= n; }, limit);
        return events();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    Signal signal_;
};

}  // namespace pelorix::testing
