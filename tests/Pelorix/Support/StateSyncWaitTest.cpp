// Waits between state containers, delegate sets and queues at the limits the headers promise: each
// either goes on or fails at once with DispatchDeadlockError; none hangs. Every scenario runs on a
// thread of its own under a watchdog, so a hang fails the test within seconds.
#include "Pelorix/Support/MulticastDelegate.h"
#include "Pelorix/Support/StateSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Executor.h"
#include "support/LogCapture.h"
#include "support/StateSyncSupport.h"
#include "support/Wait.h"

using pelorix::sdk::StateSync;
using pelorix::testing::finishesWithin;
using pelorix::testing::Listener;
using pelorix::testing::PoolOccupation;
using Counting = pelorix::testing::CountingListener;
using Set = pelorix::testing::ListenerSet;
using platform::dispatch::DispatchDeadlockError;
using platform::dispatch::DispatchQueue;

namespace {

struct State {
    int count = 0;
};

// Lets a thread that was just released reach the wait it is headed for, so that a scenario forms
// its waits in the order it names. The outcome never depends on it: a thread that is late only
// forms the waits in another order, which must end the same way.
void letItReachItsWait() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

}  // namespace

// A chain of waits: a thread holding a serial queue's turn (`top`) reads container 1, whose queued
// write another thread runs; that write's callback reads container 2, whose write a third thread
// runs, and so on; the callback of the last container's write syncs onto `top`. Every thread in the
// chain waits for the next, so the sync could only wait for the first: it goes on at once, at any
// depth and whichever link forms last. "late link": the last sync parks first and the chain forms
// from the top down, its last link holding no turn; "top last": the chain forms from the bottom up,
// the top's loan last.
TEST(StateSyncWaits, ASyncAtTheEndOfAChainOfWaitsGoesOnAtAnyDepthInAnyOrder) {
    enum class Order { lateLink, topLast };
    struct Case {
        int depth;
        Order order;
    };
    const std::vector<Case> cases{{1, Order::lateLink}, {2, Order::lateLink}, {3, Order::lateLink},
                                  {17, Order::topLast}, {20, Order::topLast}, {20, Order::lateLink}};
    for (const auto& c : cases) {
        const std::string name = "depth " + std::to_string(c.depth) +
                                 (c.order == Order::lateLink ? ", a late link" : ", the top last");
        SCOPED_TRACE(name);
        const int d = c.depth;
        auto top = DispatchQueue::serial("test.top");
        std::vector<std::unique_ptr<StateSync<State>>> containers;
        for (int k = 0; k <= d; ++k) containers.push_back(std::make_unique<StateSync<State>>(State{}));
        // gates[k] lets the thread of link k begin its wait: k = 0 the top, k >= 1 container k's callback.
        std::vector<std::unique_ptr<std::latch>> gates;
        for (int k = 0; k < d; ++k) gates.push_back(std::make_unique<std::latch>(1));
        std::latch inCallbacks(d);
        std::atomic<bool> lastWentOn{false};
        std::atomic<int> topSaw{-1};
        std::vector<int> callbackSaw(d + 1, -1);
        for (int k = 1; k <= d; ++k) {
            containers[k]->setOnMutate([&, k](const State& n, const State&) {
                if (n.count != 1) return;
                inCallbacks.count_down();
                if (k == d) {
                    top->sync([&] { lastWentOn = true; });
                } else {
                    gates[k]->wait();
                    callbackSaw[k] = containers[k + 1]->get(&State::count);
                }
            });
        }
        finishesWithin(name, [&] {
            PoolOccupation pool;  // each link's thread runs its container's queued write itself
            std::latch topHeld(1);
            std::thread topThread([&] {
                top->sync([&] {
                    topHeld.count_down();
                    gates[0]->wait();
                    topSaw = containers[1]->get(&State::count);
                });
            });
            topHeld.wait();
            std::vector<std::thread> links;
            for (int k = d; k >= 1; --k) {
                links.emplace_back([&, k] {
                    containers[k]->mutateAsync([](State& s) { s.count = 1; });
                    containers[k]->get(&State::count);
                });
                if (k == d) letItReachItsWait();  // the last callback's sync parks first
            }
            inCallbacks.wait();
            letItReachItsWait();
            for (int i = 0; i < d; ++i) {
                const int k = c.order == Order::lateLink ? i : d - 1 - i;
                gates[k]->count_down();
                letItReachItsWait();
            }
            topThread.join();
            for (auto& t : links) t.join();
        });
        EXPECT_TRUE(lastWentOn.load());
        EXPECT_EQ(topSaw.load(), 1);
        for (int k = 1; k < d; ++k) EXPECT_EQ(callbackSaw[k], 1) << "link " << k;
        if (HasFailure()) break;
    }
}

// A synchronous write's callback changes a delegate set while one of that set's notifications,
// running on a pool worker, reads the container and so waits for the write's lock: the change goes
// on at once, as when the notification waits for a queued write, whichever of the two waits begins
// first. The running notification reaches every observer it started with, the next only those left.
TEST(StateSyncWaits, ASynchronousWriteChangesTheSetOfANotificationWaitingForItsLock) {
    for (const bool readerFirst : {true, false}) {
        for (int round = 0; round < 5; ++round) {
            const std::string name = std::string(readerFirst ? "the read waits first" : "the change waits first") +
                                     ", round " + std::to_string(round);
            SCOPED_TRACE(name);
            Set set;
            auto removed = std::make_shared<Counting>();
            auto kept = std::make_shared<Counting>();
            set.add(removed);
            set.add(kept);
            StateSync<State> state(State{});
            std::latch inNotification(1), inCallback(1);
            std::string outcome = "not called";
            state.setOnMutate([&](const State&, const State&) {
                inCallback.count_down();
                if (readerFirst) letItReachItsWait();
                try {
                    set.remove(removed);
                    outcome = "removed";
                } catch (const DispatchDeadlockError& e) {
                    outcome = e.what();
                }
            });
            std::atomic<int> seen{-1};
            std::atomic<bool> first{true};
            set.notify([&](Listener& l) {
                if (first.exchange(false)) {
                    inNotification.count_down();
                    inCallback.wait();
                    if (!readerFirst) letItReachItsWait();
                    seen = state.get(&State::count);
                }
                l.heard();
            });
            finishesWithin(name, [&] {
                inNotification.wait();
                state.mutate([](State& s) { s.count = 1; });
                set.multicastQueue()->sync([] {});
            });
            EXPECT_EQ(outcome, "removed");
            EXPECT_EQ(seen.load(), 1);
            EXPECT_EQ(removed->count.load(), 1) << "the running notification lost an observer it started with";
            EXPECT_EQ(kept->count.load(), 1);
            set.notify([](Listener& l) { l.heard(); });
            EXPECT_EQ(set.delegateCount(), 1u);
            EXPECT_EQ(removed->count.load(), 1);
            EXPECT_EQ(kept->count.load(), 2);
            if (HasFailure()) return;
        }
    }
}

// A write's callback changes a delegate set and so runs, on its own thread, a notification of that
// set still waiting for a worker. The notification's observers read the container, which has a
// write queued meanwhile: that read could only wait for the callback's thread and is refused, but the
// notification still reaches every observer, and what the observer threw is logged.
TEST(StateSyncWaits, ARefusedReadInATakenOverNotificationStopsNoOtherObserver) {
    pelorix::testing::LogCapture logs;
    Set set;
    auto first = std::make_shared<Counting>();
    auto second = std::make_shared<Counting>();
    auto removed = std::make_shared<Counting>();
    set.add(first);
    set.add(second);
    set.add(removed);
    StateSync<State> state(State{});
    std::atomic<int> refused{0};
    state.setOnMutate([&](const State& n, const State&) {
        if (n.count != 1) return;
        state.mutateAsync([](State& s) { s.count = 2; });  // queued while the callback runs
        set.remove(removed);  // runs the waiting notification first, on this thread
    });
    finishesWithin("a write whose callback runs a notification", [&] {
        PoolOccupation pool;  // the notification waits for a worker
        set.notify([&](Listener& l) {
            l.heard();
            try {
                state.get(&State::count);
            } catch (const DispatchDeadlockError&) {
                ++refused;
                throw;
            }
        });
        state.mutate([](State& s) { s.count = 1; });
    });
    EXPECT_EQ(refused.load(), 3) << "each observer's read could only wait for its own thread";
    EXPECT_EQ(first->count.load(), 1);
    EXPECT_EQ(second->count.load(), 1) << "the notification stopped at the first observer's refused read";
    EXPECT_EQ(removed->count.load(), 1);
    EXPECT_TRUE(pelorix::testing::waitUntil("the observer's throw logged", [&] { return logs.contains("an observer threw"); }));
    finishesWithin("the queued write", [&] { EXPECT_EQ(state.get(&State::count), 2); });
    EXPECT_EQ(set.delegateCount(), 2u);
}

// Syncs from a queued write's callback, run on a pool worker while another thread holds the queue
// the sync is for and waits for the write: a sync onto the main queue while the main thread waits,
// a barrier onto a concurrent queue whose reader waits. Neither could ever start: each fails at once,
// the write ends, and the waiting thread reads what it wrote; whichever wait begins first. A read
// sync onto the concurrent queue, with a barrier queued ahead of it, goes on instead.
TEST(StateSyncWaits, ASyncOnlyTheWaitingThreadCouldLetStartFailsOrGoesOn) {
    enum class Sync { main, barrier, readBehindABarrier };
    struct Case {
        const char* name;
        Sync sync;
        const char* outcome;
    };
    const std::vector<Case> cases{{"a sync onto the main queue", Sync::main, "refused"},
                                  {"a barrier onto the waiting reader's queue", Sync::barrier, "refused"},
                                  {"a read onto the waiting reader's queue", Sync::readBehindABarrier, "ran"}};
    for (const auto& c : cases) {
        for (const bool syncFirst : {true, false}) {
            const std::string name = std::string(c.name) + (syncFirst ? ", the sync first" : ", the wait first");
            SCOPED_TRACE(name);
            auto concurrent = DispatchQueue::concurrent("test.concurrent");
            StateSync<State> state(State{});
            std::latch inCallback(1);
            // The waiting thread has begun its job before the sync: a job of the queue that no
            // thread had taken yet would be run by the sync itself, which then simply goes on.
            std::latch waiterRunning(1);
            std::string outcome = "not called";
            std::atomic<bool> barrierRan{false};
            state.setOnMutate([&](const State& n, const State&) {
                if (n.count != 1) return;
                inCallback.count_down();
                waiterRunning.wait();
                if (!syncFirst) letItReachItsWait();
                try {
                    if (c.sync == Sync::main) {
                        DispatchQueue::main()->sync([] {});
                    } else if (c.sync == Sync::barrier) {
                        concurrent->syncBarrier([] {});
                    } else {
                        concurrent->sync([] {});
                    }
                    outcome = "ran";
                } catch (const DispatchDeadlockError& e) {
                    outcome = std::string("refused: ") + e.what();
                }
            });
            std::atomic<int> seen{-1};
            const auto waiter = [&] {
                waiterRunning.count_down();
                inCallback.wait();
                if (c.sync == Sync::readBehindABarrier) concurrent->asyncBarrier([&] { barrierRan = true; });
                if (syncFirst) letItReachItsWait();
                seen = state.get(&State::count);
            };
            finishesWithin(name, [&] {
                std::latch done(1);
                if (c.sync == Sync::main) {
                    DispatchQueue::main()->async([&] {
                        waiter();
                        done.count_down();
                    });
                } else {
                    concurrent->async([&] {
                        waiter();
                        done.count_down();
                    });
                }
                state.mutateAsync([](State& s) { s.count = 1; });  // a pool worker runs it
                done.wait();
                concurrent->syncBarrier([] {});
            });
            EXPECT_EQ(outcome.substr(0, std::string(c.outcome).size()), c.outcome) << outcome;
            EXPECT_EQ(seen.load(), 1);
            if (c.sync == Sync::readBehindABarrier) {
                EXPECT_TRUE(barrierRan.load());
            }
            if (HasFailure()) return;
        }
    }
}

// Two threads, each in a write of one container, each wait for the other's container: its queued
// writes, run by the other thread, or the lock of the other's synchronous write. Neither wait could
// end: the one that closes the circle fails at once, and both writes end.
TEST(StateSyncWaits, TwoThreadsWaitingForEachOthersContainerDoNotHang) {
    for (const bool queued : {true, false}) {
        for (int round = 0; round < 5; ++round) {
            const std::string name = std::string(queued ? "queued writes" : "synchronous writes") + ", round " +
                                     std::to_string(round);
            SCOPED_TRACE(name);
            StateSync<State> a(State{}), b(State{});
            std::latch bothInCallbacks(2);
            std::atomic<int> refused{0}, read{0};
            const auto waitForTheOther = [&](StateSync<State>& other) {
                bothInCallbacks.arrive_and_wait();
                try {
                    other.get(&State::count);
                    ++read;
                } catch (const DispatchDeadlockError&) {
                    ++refused;
                }
            };
            a.setOnMutate([&](const State& n, const State&) {
                if (n.count == 1) waitForTheOther(b);
            });
            b.setOnMutate([&](const State& n, const State&) {
                if (n.count == 1) waitForTheOther(a);
            });
            finishesWithin(name, [&] {
                std::optional<PoolOccupation> pool;
                if (queued) pool.emplace();  // each thread runs its own container's queued write
                const auto write = [&](StateSync<State>& own) {
                    if (queued) {
                        own.mutateAsync([](State& s) { s.count = 1; });
                        own.get(&State::count);
                    } else {
                        own.mutate([](State& s) { s.count = 1; });
                    }
                };
                std::thread ta([&] { write(a); });
                std::thread tb([&] { write(b); });
                ta.join();
                tb.join();
            });
            EXPECT_GE(refused.load(), 1);
            EXPECT_EQ(refused.load() + read.load(), 2);
            finishesWithin(name, [&] {
                EXPECT_EQ(a.get(&State::count), 1);
                EXPECT_EQ(b.get(&State::count), 1);
            });
            if (HasFailure()) return;
        }
    }
}

// A job on a pool worker waits for a container's queued write, and the write's callback waits for
// the queues to be idle, or steps a manual clock, which waits so after each firing. The waiting
// job cannot end before the callback does: the wait leaves it out as it does the callback's own
// job, and returns once the rest is idle (the firing's job has run), instead of running out its
// limit.
TEST(StateSyncWaits, AWaitForIdleFromACallbackLeavesOutTheJobsWaitingForIt) {
    for (const bool clockStep : {false, true}) {
        SCOPED_TRACE(clockStep ? "a manual clock's step" : "a wait for idle");
        ASSERT_TRUE(DispatchQueue::waitUntilIdle()) << "work of an earlier test still runs";
        platform::dispatch::ScopedManualClock clock;
        auto waiting = DispatchQueue::serial("test.waiting");
        auto timers = DispatchQueue::serial("test.timers");
        StateSync<State> state(State{});
        std::latch inCallback(1), jobWaits(1);
        std::atomic<bool> fired{false};
        std::atomic<int> idle{-1};
        std::atomic<bool> firedSeen{false};
        state.setOnMutate([&](const State& n, const State&) {
            if (n.count != 1) return;
            inCallback.count_down();
            jobWaits.wait();
            letItReachItsWait();
            if (clockStep) {
                clock->advance(1.0);
            } else {
                idle = DispatchQueue::waitUntilIdle(5.0) ? 1 : 0;
            }
            firedSeen = fired.load();
        });
        if (clockStep) timers->asyncAfter(0.5, [&] { fired = true; });
        finishesWithin(clockStep ? "the clock's step" : "the wait for idle", [&] {
            std::latch done(1);
            std::atomic<int> seen{-1};
            waiting->async([&] {
                state.mutateAsync([](State& s) { s.count = 1; });
                inCallback.wait();  // a pool worker runs the write
                jobWaits.count_down();
                seen = state.get(&State::count);
                done.count_down();
            });
            done.wait();
            EXPECT_EQ(seen.load(), 1);
        });
        if (clockStep) {
            EXPECT_TRUE(firedSeen.load()) << "the step did not run the job that fell due";
        } else {
            EXPECT_EQ(idle.load(), 1) << "the wait ran out its limit";
        }
        EXPECT_TRUE(DispatchQueue::waitUntilIdle());
    }
}
