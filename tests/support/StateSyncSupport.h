#pragma once
// What the tests of state containers, delegate sets and queues share: a bound on a scenario that
// could hang, an occupation of the shared pool so that queued jobs wait for the callers to run
// them, and a delegate set of counting observers.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Pelorix/Support/MulticastDelegate.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Executor.h"
#include "support/Wait.h"

namespace pelorix::testing {

// Runs `scenario` on a thread of its own and waits `seconds` at most for it. A scenario that hangs
// ends the test process with a message, since its thread still uses the test's objects.
inline void finishesWithin(const std::string& what, const std::function<void()>& scenario, double seconds = 30) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([done, &scenario] {
        scenario();
        done->set_value();
    }).detach();
    if (finished.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) {
        std::fprintf(stderr, "%s: still waiting after %.0f s\n", what.c_str(), seconds);
        std::abort();
    }
}

// Occupies every worker of the shared pool (but `leaveFree` of them) with a job that waits until
// released, then runs `afterRelease` (if any) in each of those jobs. Stand-in workers that an
// earlier test left idle are let go first, so no other thread of the pool is free meanwhile.
class PoolOccupation {
public:
    explicit PoolOccupation(std::function<void()> afterRelease = nullptr, unsigned leaveFree = 0)
        : workers_(std::max(4u, std::thread::hardware_concurrency())), arrived_(workers_ - leaveFree + 1) {
        EXPECT_TRUE(waitUntil("the pool's idle stand-ins to end", [this] {
            return platform::dispatch::detail::poolThreads().live <= workers_;
        }));
        for (unsigned i = 0; i < workers_ - leaveFree; ++i) {
            queues_.push_back(platform::dispatch::DispatchQueue::serial("test.occupy"));
            queues_.back()->async([this, afterRelease] {
                arrived_.arrive_and_wait();
                release_.wait();
                if (afterRelease) afterRelease();
            });
        }
        arrived_.arrive_and_wait();  // every worker holds one of the jobs
    }
    ~PoolOccupation() {
        release();
        for (auto& q : queues_) q->sync([] {});
    }
    unsigned workers() const { return workers_; }
    void release() {
        if (!released_.exchange(true)) release_.count_down();
    }

private:
    unsigned workers_;
    std::latch arrived_;
    std::latch release_{1};
    std::atomic<bool> released_{false};
    std::vector<std::shared_ptr<platform::dispatch::DispatchQueue>> queues_;
};

// An observer of a delegate set that counts what it heard, and the set.
struct Listener {
    virtual ~Listener() = default;
    virtual void heard() = 0;
};
struct CountingListener : Listener {
    std::atomic<int> count{0};
    void heard() override { ++count; }
};
struct ListenerSet : sdk::MulticastDelegate<Listener> {};

}  // namespace pelorix::testing
