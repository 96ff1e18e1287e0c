#include "Pelorix/Support/StateSync.h"

#include "Pelorix/Support/MulticastDelegate.h"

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
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Executor.h"
#include "support/EventLog.h"
#include "support/StateSyncSupport.h"
#include "support/StderrCapture.h"
#include "support/Wait.h"

using pelorix::sdk::StateSync;
using pelorix::testing::finishesWithin;
using pelorix::testing::Listener;
using pelorix::testing::PoolOccupation;
using Counting = pelorix::testing::CountingListener;
using Set = pelorix::testing::ListenerSet;

namespace {

struct State {
    int count = 0;
    std::string name;
    bool operator==(const State&) const = default;
    std::string description() const { return "State(count: " + std::to_string(count) + ")"; }
};

// The change callback's (new, old) pairs, in order.
using Recorder = pelorix::testing::EventLog<std::pair<State, State>>;

}  // namespace

TEST(StateSync, WritesCallBackWithNewAndOldValues) {
    Recorder rec;
    StateSync<State> state(State{});
    state.setOnMutate([&](const State& n, const State& o) { rec.record({n, o}); });

    EXPECT_EQ(state.mutate([](State& s) { return ++s.count; }), 1);
    state.mutate([](State&) {});  // no change still calls back, with equal values
    state.mutate([](State& s) { s.name = "b"; });

    auto calls = rec.events();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].second.count, 0);
    EXPECT_EQ(calls[0].first.count, 1);
    EXPECT_EQ(calls[1].first, calls[1].second);
    EXPECT_EQ(calls[2].second, calls[1].first);  // old of a write is new of the one before
    EXPECT_EQ(calls[2].first.name, "b");
}

// An owner observing through one of its methods hears every write, synchronous or queued, with the
// new and the old value, after the plain callback; once the owner is gone the writes still apply
// and nothing is called; a synchronous call into the container from the method is refused.
TEST(StateSync, AnOwnersMethodHearsEveryWriteWhileTheOwnerLives) {
    struct Owner {
        StateSync<State>* state = nullptr;
        int* heard = nullptr;
        Recorder rec;
        std::vector<std::string> order;
        bool refused = false;
        void onChange(const State& n, const State& o) {
            ++*heard;
            rec.record({n, o});
            order.push_back("method");
            if (n.name == "reenter") {
                try {
                    state->read([](const State&) { return 0; });
                } catch (const platform::dispatch::DispatchDeadlockError&) {
                    refused = true;
                }
            }
        }
    };
    StateSync<State> state(State{});
    int heard = 0;
    auto owner = std::make_shared<Owner>();
    owner->state = &state;
    owner->heard = &heard;
    state.setOnMutate([raw = owner.get()](const State&, const State&) { raw->order.push_back("callback"); });
    state.observeWith<&Owner::onChange>(owner);

    state.mutate([](State& s) { s.count = 1; });
    state.mutateAsync([](State& s) { s.count = 2; });
    EXPECT_EQ(state.get(&State::count), 2);
    state.mutate([](State& s) { s.name = "reenter"; });

    auto calls = owner->rec.events();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].second.count, 0);
    EXPECT_EQ(calls[0].first.count, 1);
    EXPECT_EQ(calls[1].second.count, 1);
    EXPECT_EQ(calls[1].first.count, 2);
    EXPECT_EQ(calls[2].first.name, "reenter");
    EXPECT_TRUE(owner->refused);
    EXPECT_EQ(owner->order,
              (std::vector<std::string>{"callback", "method", "callback", "method", "callback", "method"}));

    std::weak_ptr<Owner> weak = owner;
    state.setOnMutate(nullptr);
    owner.reset();
    ASSERT_TRUE(weak.expired());
    state.mutate([](State& s) { s.count = 7; });
    EXPECT_EQ(state.get(&State::count), 7);
    EXPECT_EQ(heard, 3);
}

TEST(StateSync, FailedWriteKeepsItsPartialChangeAndMakesNoCallback) {
    Recorder rec;
    StateSync<State> state(State{});
    state.setOnMutate([&](const State& n, const State& o) { rec.record({n, o}); });
    EXPECT_THROW(state.mutate([](State& s) {
        s.count = 5;
        throw std::invalid_argument("bad");
    }),
                 std::invalid_argument);
    EXPECT_EQ(state.get(&State::count), 5);
    EXPECT_TRUE(rec.events().empty());
}

TEST(StateSync, AsyncWriteIsSeenByTheNextRead) {
    StateSync<State> state(State{});
    state.mutateAsync([](State& s) { s.count = 3; });
    EXPECT_EQ(state.readCopy().count, 3);

    auto copy = state.readCopy();
    state.mutate([](State& s) { s.count = 4; });
    EXPECT_EQ(copy.count, 3);  // copies are independent of later writes
}

TEST(StateSync, AsyncWriteIsDroppedWhenTheContainerIsGoneBeforeItRuns) {
    std::atomic<int> callbacks{0};
    std::atomic<bool> laterRan{false};
    std::promise<void> gate;
    auto gateFuture = gate.get_future().share();
    auto state = std::make_unique<StateSync<State>>(State{});
    state->setOnMutate([&](const State&, const State&) { callbacks++; });
    std::promise<void> started;
    state->mutateAsync([&started, gateFuture](State&) {  // running: holds the container
        started.set_value();
        gateFuture.wait();
    });
    started.get_future().wait();
    state->mutateAsync([&](State&) { laterRan = true; });  // queued behind it
    state.reset();
    gate.set_value();
    ASSERT_TRUE(platform::dispatch::DispatchQueue::waitUntilIdle());
    EXPECT_EQ(callbacks.load(), 1);
    EXPECT_FALSE(laterRan);
}

TEST(StateSync, ReadsOverlapWritesRunAlone) {
    StateSync<State> state(State{});
    constexpr int threads = 4, perThread = 2000;
    std::vector<std::thread> workers;
    std::atomic<bool> torn{false};
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                state.mutate([](State& s) {
                    s.count++;
                    s.name = std::to_string(s.count);
                });
                auto copy = state.readCopy();
                if (copy.name != std::to_string(copy.count)) torn = true;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(state.get(&State::count), threads * perThread);
    EXPECT_FALSE(torn);
}

TEST(StateSync, CallingItsOwnContainerFromACallbackFailsAtOnce) {
    StateSync<State> state(State{});
    std::atomic<bool> refused{false};
    state.setOnMutate([&](const State&, const State&) {
        try {
            state.readCopy();
        } catch (const platform::dispatch::DispatchDeadlockError&) {
            refused = true;
        }
    });
    state.mutate([](State& s) { s.count = 1; });
    EXPECT_TRUE(refused);
}

TEST(StateSync, DescribesItsValue) {
    StateSync<State> state(State{2, ""});
    EXPECT_EQ(state.description(), "StateSync(State(count: 2))");
}

// Two readers are inside their read blocks at the same time: each waits in its block for the other.
TEST(StateSync, ReadersDoNotWaitForEachOther) {
    StateSync<State> state(State{7, ""});
    std::promise<void> firstInside, secondInside;
    auto first = std::async(std::launch::async, [&] {
        return state.read([&](const State& s) {
            firstInside.set_value();
            return secondInside.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready ? s.count
                                                                                                             : -1;
        });
    });
    firstInside.get_future().wait();
    const int second = state.read([&](const State& s) {
        secondInside.set_value();
        return s.count;
    });
    EXPECT_EQ(second, 7);
    EXPECT_EQ(first.get(), 7) << "the second reader waited for the first";
}

// Queued and synchronous writes from one thread, with readers on other threads: every write runs in
// the order submitted, each callback's old value is the previous callback's new value, and a
// read right after a queued write sees it.
TEST(StateSync, QueuedAndSynchronousWritesKeepTheOrderSubmitted) {
    Recorder rec;
    StateSync<State> state(State{});
    state.setOnMutate([&](const State& n, const State& o) { rec.record({n, o}); });
    std::atomic<bool> stop{false}, torn{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                auto copy = state.readCopy();
                if (copy.name.size() != static_cast<size_t>(copy.count)) torn = true;
            }
        });
    }
    constexpr int kWrites = 600;
    for (int i = 0; i < kWrites; ++i) {
        const char mark = static_cast<char>('a' + i % 26);
        auto append = [mark](State& s) {
            s.name.push_back(mark);
            ++s.count;
        };
        if (i % 3 == 2) {
            state.mutate(append);
        } else {
            state.mutateAsync(append);
        }
        if (i % 50 == 0) {
            EXPECT_EQ(state.get(&State::count), i + 1) << "a read misses a queued write";
        }
    }
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_FALSE(torn) << "a read saw half a write";
    const auto last = state.readCopy();
    ASSERT_EQ(last.count, kWrites);
    for (int i = 0; i < kWrites; ++i) ASSERT_EQ(last.name[i], 'a' + i % 26) << "write " << i << " out of order";
    ASSERT_TRUE(platform::dispatch::DispatchQueue::waitUntilIdle());
    auto calls = rec.events();
    ASSERT_EQ(calls.size(), static_cast<size_t>(kWrites));
    for (size_t i = 1; i < calls.size(); ++i) ASSERT_EQ(calls[i].second, calls[i - 1].first) << "callback " << i;
}

// Every synchronous operation called from inside the same container (a read block, a write block,
// its callback, a queued write) fails at once; queuing a write from there is allowed and runs after.
TEST(StateSync, SynchronousCallsFromInsideTheContainerFailAtOnce) {
    using Call = std::function<void(StateSync<State>&)>;
    const std::vector<std::pair<const char*, Call>> calls{
        {"read", [](StateSync<State>& s) { s.read([](const State& v) { return v.count; }); }},
        {"readCopy", [](StateSync<State>& s) { s.readCopy(); }},
        {"get", [](StateSync<State>& s) { s.get(&State::count); }},
        {"mutate", [](StateSync<State>& s) { s.mutate([](State& v) { ++v.count; }); }},
        {"description", [](StateSync<State>& s) { s.description(); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        auto refused = [&](StateSync<State>& s) {
            try {
                call(s);
            } catch (const platform::dispatch::DispatchDeadlockError&) {
                return true;
            }
            return false;
        };
        StateSync<State> state(State{});
        EXPECT_TRUE(state.read([&](const State&) { return refused(state); })) << "from a read";
        EXPECT_TRUE(state.mutate([&](State&) { return refused(state); })) << "from a write";

        std::atomic<int> refusedInCallback{0};
        state.setOnMutate([&](const State&, const State&) { refusedInCallback += refused(state) ? 1 : 0; });
        state.mutate([](State&) {});
        EXPECT_EQ(refusedInCallback.load(), 1) << "from a callback";

        std::atomic<bool> refusedQueued{false};
        state.mutateAsync([&](State&) { refusedQueued = refused(state); });
        state.readCopy();  // the queued write has run
        EXPECT_TRUE(refusedQueued) << "from a queued write";
        state.setOnMutate(nullptr);

        // Another container may be used synchronously, and the container itself is usable again.
        StateSync<State> other(State{3, ""});
        EXPECT_EQ(state.mutate([&](State& v) { return v.count = other.get(&State::count); }), 3);
        state.mutate([&](State&) { state.mutateAsync([](State& v) { v.count = 42; }); });
        EXPECT_EQ(state.get(&State::count), 42);
    }
}

namespace {

// What a callback of a queued write saw of its thread.
struct CallbackThreads {
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    void record() {
        std::lock_guard lock(mutex);
        threads.push_back(std::this_thread::get_id());
    }
    std::vector<std::thread::id> all() {
        std::lock_guard lock(mutex);
        return threads;
    }
};

}  // namespace

// A synchronous call right after a queued write sees the write and comes after its callback, which
// runs once, whether the queue's worker or the waiting caller ran the drain: each operation is tried
// from a host thread with the pool free, so the two race for the write as they do in use.
TEST(StateSync, ASynchronousCallAfterAQueuedWriteSeesItAfterItsCallback) {
    using Call = std::function<int(StateSync<State>&)>;
    const std::vector<std::pair<const char*, Call>> calls{
        {"read", [](StateSync<State>& s) { return s.read([](const State& v) { return v.count; }); }},
        {"readCopy", [](StateSync<State>& s) { return s.readCopy().count; }},
        {"get", [](StateSync<State>& s) { return s.get(&State::count); }},
        {"mutate", [](StateSync<State>& s) { return s.mutate([](State& v) { return v.count; }); }},
        {"description", [](StateSync<State>& s) { return s.description() == "StateSync(State(count: 1))" ? 1 : -1; }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        for (int round = 0; round < 20; ++round) {
            CallbackThreads callbacks;
            std::atomic<bool> callbackDone{false};
            StateSync<State> state(State{});
            state.setOnMutate([&](const State& n, const State& o) {
                if (o.count == 0 && n.count == 1) {  // the queued write's (not a later mutate's)
                    callbacks.record();
                    callbackDone = true;
                }
            });
            state.mutateAsync([](State& s) { s.count = 1; });
            ASSERT_EQ(call(state), 1) << "the call misses the queued write";
            ASSERT_TRUE(callbackDone) << "the call returned before the write's callback ran";
            ASSERT_EQ(callbacks.all().size(), 1u);
        }
    }
}

// With no synchronous call after it, a queued write runs on the container's queue, not on the
// thread that queued it.
TEST(StateSync, QueuedWriteRunsOnTheQueueNotOnTheQueuingThread) {
    CallbackThreads callbacks;
    std::promise<void> ran;
    StateSync<State> state(State{});
    state.setOnMutate([&](const State&, const State&) {
        callbacks.record();
        ran.set_value();
    });
    state.mutateAsync([](State& s) { s.count = 1; });
    ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto threads = callbacks.all();
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(threads[0], std::this_thread::get_id());
}

// Every worker of the pool is busy, and each then reads a container whose queued write waits for a
// worker: a reader runs the write that has not started (once), the others wait for it, and each
// reader sees the write.
TEST(StateSync, ReadersOnEveryPoolWorkerWaitForAQueuedWriteWithoutStarvingIt) {
    CallbackThreads callbacks;
    StateSync<State> state(State{});
    state.setOnMutate([&](const State&, const State&) { callbacks.record(); });
    std::atomic<int> sawWrite{0};
    std::promise<void> allRead;
    std::atomic<unsigned> done{0};
    const unsigned workers = std::max(4u, std::thread::hardware_concurrency());
    auto pool = std::make_unique<PoolOccupation>([&] {
        if (state.get(&State::count) == 5) sawWrite++;
        if (++done == workers) allRead.set_value();
    });
    state.mutateAsync([](State& s) { s.count = 5; });  // its job waits: no worker is free
    pool->release();
    ASSERT_EQ(allRead.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the readers starved the queued write";
    EXPECT_EQ(sawWrite.load(), static_cast<int>(workers));
    EXPECT_EQ(callbacks.all().size(), 1u);
    pool.reset();
}

// A queued write's callback reads another container while that one's queued write still waits
// for a worker, on every worker of the pool at once: no deadlock, each callback sees the other
// container's write, and that write runs once.
TEST(StateSync, CallbackReadingAnotherContainerWithAQueuedWriteDoesNotDeadlock) {
    StateSync<State> inner(State{});
    CallbackThreads innerCallbacks, outerCallbacks;
    inner.setOnMutate([&](const State&, const State&) { innerCallbacks.record(); });
    std::atomic<int> sawInner{0};
    std::latch innerQueued(1);  // a stand-in left idle by an earlier test may run an outer write at once
    std::vector<std::unique_ptr<StateSync<State>>> outers;
    {
        PoolOccupation pool;
        for (unsigned i = 0; i < pool.workers() + 2; ++i) {
            outers.push_back(std::make_unique<StateSync<State>>(State{}));
            outers.back()->setOnMutate([&](const State&, const State&) {
                outerCallbacks.record();
                innerQueued.wait();
                if (inner.get(&State::count) == 9) sawInner++;
            });
            outers.back()->mutateAsync([](State& s) { s.count = 1; });
        }
        inner.mutateAsync([](State& s) { s.count = 9; });  // queued behind the outer writes' jobs
        innerQueued.count_down();
    }
    for (auto& outer : outers) EXPECT_EQ(outer->get(&State::count), 1);
    EXPECT_EQ(sawInner.load(), static_cast<int>(outers.size()));
    EXPECT_EQ(innerCallbacks.all().size(), 1u);
    EXPECT_EQ(outerCallbacks.all().size(), outers.size());
}

// A caller inside one container's read waits for another's queued write while the pool is busy, so
// it runs that write itself; the write's callback reads the first container, as it could on the
// queue's thread, under the read lock the caller holds (it takes no second one).
TEST(StateSync, ACallerRunningAQueuedWriteLetsItsCallbackReadTheCallersContainer) {
    StateSync<State> outer(State{3, "outer"});
    StateSync<State> inner(State{});
    std::atomic<int> callbackSaw{-1};
    inner.setOnMutate([&](const State&, const State&) { callbackSaw = outer.get(&State::count); });
    int innerSeen = 0;
    {
        PoolOccupation pool;  // the write's job waits for a worker
        inner.mutateAsync([](State& s) { s.count = 1; });
        innerSeen = outer.read([&](const State&) { return inner.get(&State::count); });
    }
    EXPECT_EQ(innerSeen, 1);
    EXPECT_EQ(callbackSaw.load(), 3) << "the callback could not read the caller's container";
}

// A write's callback that could only wait for its own thread fails at once: the thread runs the
// queued write of one container (`inner`) while it holds the lock of another (`outer`, the caller's
// read or write) and the callback calls `outer`. Only a read of an outer read with nothing queued
// goes on, under the lock held. Either way both containers go on applying their writes.
TEST(StateSync, ACallThatCouldOnlyWaitForItsOwnThreadFailsAndBothContainersGoOn) {
    enum class Outer { read, write };
    enum class Call { read, write };
    struct Case {
        const char* name;
        Outer outer;
        bool outerQueued;  // the outer container has a write queued meanwhile
        Call call;
        bool refused;
    };
    const std::vector<Case> cases{
        {"inside a write, with a write queued, the callback reads", Outer::write, true, Call::read, true},
        {"inside a write, the callback reads", Outer::write, false, Call::read, true},
        {"inside a write, the callback writes", Outer::write, false, Call::write, true},
        {"inside a read, with a write queued, the callback reads", Outer::read, true, Call::read, true},
        {"inside a read, the callback writes", Outer::read, false, Call::write, true},
        {"inside a read, the callback reads", Outer::read, false, Call::read, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StateSync<State> outer(State{3, "outer"});
        StateSync<State> inner(State{});
        std::atomic<int> callbackSaw{-1};
        std::string outcome = "not called";
        inner.setOnMutate([&](const State& n, const State&) {
            if (n.count != 1) return;
            try {
                if (c.call == Call::read) {
                    callbackSaw = outer.get(&State::count);
                } else {
                    outer.mutate([](State& v) { v.count = 100; });
                }
                outcome = "ran";
            } catch (const platform::dispatch::DispatchDeadlockError&) {
                outcome = "refused";
            }
        });
        int innerSeen = -1;
        {
            PoolOccupation pool;  // the queued writes' jobs wait, so the caller runs the inner one
            inner.mutateAsync([](State& s) { s.count = 1; });
            finishesWithin(c.name, [&] {
                const auto body = [&] {
                    if (c.outerQueued) outer.mutateAsync([](State& s) { s.name = "queued"; });
                    innerSeen = inner.get(&State::count);
                };
                if (c.outer == Outer::write) {
                    outer.mutate([&](State&) { body(); });
                } else {
                    outer.read([&](const State&) { body(); });
                }
            });
        }
        EXPECT_EQ(innerSeen, 1);
        EXPECT_EQ(outcome, c.refused ? "refused" : "ran");
        if (!c.refused) EXPECT_EQ(callbackSaw.load(), 3);
        finishesWithin(c.name, [&] {
            EXPECT_EQ(outer.get(&State::name), c.outerQueued ? "queued" : "outer");
            outer.mutateAsync([](State& s) { s.count = 42; });
            inner.mutateAsync([](State& s) { s.count = 2; });
            EXPECT_EQ(outer.get(&State::count), 42) << "the outer container stopped applying its writes";
            EXPECT_EQ(inner.get(&State::count), 2) << "the inner container stopped applying its writes";
        });
    }
}

// What a queued write or its callback throws is written out, and the container goes on with the
// next write, whether a job of its queue or a waiting caller runs the writes.
TEST(StateSync, AQueuedWriteOrCallbackThatThrowsLeavesTheContainerWorking) {
    for (const bool callerRuns : {false, true}) {
        for (const bool callbackThrows : {false, true}) {
            SCOPED_TRACE(std::string(callerRuns ? "the caller runs the writes" : "a job runs the writes") +
                         (callbackThrows ? ", the callback throws" : ", the write throws"));
            pelorix::testing::StderrCapture stderrText;
            StateSync<State> state(State{});
            std::promise<void> laterWriteRan;
            state.setOnMutate([&](const State& n, const State&) {
                if (n.count == 1 && callbackThrows) throw std::runtime_error("callback failed");
                if (n.count == 2) laterWriteRan.set_value();
            });
            auto queue = [&] {
                state.mutateAsync([&](State& s) {
                    s.count = 1;
                    if (!callbackThrows) throw std::runtime_error("write failed");
                });
                state.mutateAsync([](State& s) { s.count = 2; });
            };
            if (callerRuns) {
                PoolOccupation pool;
                queue();
                finishesWithin("throwing write", [&] { EXPECT_EQ(state.get(&State::count), 2); });
            } else {
                queue();
                ASSERT_EQ(laterWriteRan.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
            }
            finishesWithin("write after the throw", [&] {
                state.mutateAsync([](State& s) { s.count = 3; });
                EXPECT_EQ(state.get(&State::count), 3);
            });
            EXPECT_NE(stderrText.text().find(callbackThrows ? "callback failed" : "write failed"), std::string::npos)
                << stderrText.text();
        }
    }
}

// A synchronous read waits for the writes queued before it, not for those queued after it: a
// callback that queues the container's next write keeps a chain of writes going, and reads return
// while it goes on, whether the reader runs the writes (the pool busy) or a job does.
TEST(StateSync, AReadWaitsOnlyForTheWritesQueuedBeforeIt) {
    StateSync<State> state(State{});
    std::atomic<bool> stop{false};
    std::atomic<bool> chainEnded{false};
    state.setOnMutate([&](const State&, const State&) {
        if (stop) {
            chainEnded = true;
            return;
        }
        state.mutateAsync([](State& s) { ++s.count; });
    });
    // Ends the chain if a read never returns, so the test fails instead of hanging.
    std::thread watchdog([&] {
        for (int i = 0; i < 300 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop = true;
    });
    struct Stop {
        std::atomic<bool>& stop;
        std::thread& watchdog;
        ~Stop() {
            stop = true;
            watchdog.join();
        }
    } stopAtEnd{stop, watchdog};

    {
        PoolOccupation pool;
        state.mutateAsync([](State& s) { s.count = 1; });
        for (int i = 0; i < 5; ++i) {
            const int seen = state.get(&State::count);
            ASSERT_FALSE(stop) << "the read returned only once the chain was stopped";
            EXPECT_GE(seen, i + 1);
        }
    }
    int last = 0;
    for (int i = 0; i < 20; ++i) {
        const int seen = state.get(&State::count);
        ASSERT_FALSE(stop) << "the read returned only once the chain was stopped";
        EXPECT_GE(seen, last);
        last = seen;
    }
    stop = true;
    // The chain ends with its next write, which every later read waits for.
    EXPECT_TRUE(pelorix::testing::waitUntil("the chain's end", [&] {
        state.readCopy();
        return chainEnded.load();
    }));
}

// A queued write's callback runs as a job of the container's queue, not as part of the job that
// waits for it, even when that waiter runs it: on the global queue the callback may sync onto the
// global queue beside the waiter, and on the main queue it is off the main thread, so the usual
// "run now on main, else post to main" posts, and the posted job reads the container. The pool has
// no worker free for the write's own job (but the one the global job needs), so the waiter runs
// every write.
TEST(StateSync, ACallbackRunByAWaitingCallerDoesNotRunAsTheCallersJob) {
    using platform::dispatch::DispatchQueue;
    struct Case {
        const char* name;
        std::shared_ptr<DispatchQueue> caller;
        unsigned workersLeftFree;
    };
    for (const auto& c :
         {Case{"a global job", DispatchQueue::global(), 1}, Case{"a main-queue job", DispatchQueue::main(), 0}}) {
        SCOPED_TRACE(c.name);
        PoolOccupation pool(nullptr, c.workersLeftFree);
        constexpr int kRounds = 100;
        std::atomic<int> failures{0}, callerRan{0}, postedReads{0};
        std::mutex messageMutex;
        std::string firstFailure;
        const auto fail = [&](const std::string& what) {
            std::lock_guard lock(messageMutex);
            if (firstFailure.empty()) firstFailure = what;
            ++failures;
        };
        for (int round = 0; round < kRounds; ++round) {
            auto state = std::make_shared<StateSync<State>>(State{});
            std::promise<void> done;
            auto readInPostedJob = [&, state] {
                try {
                    if (state->get(&State::count) == 1) ++postedReads;
                } catch (const std::exception& e) {
                    fail(std::string("the posted job's read: ") + e.what());
                }
                done.set_value();
            };
            std::thread::id callerThread;
            state->setOnMutate([&](const State&, const State&) {
                if (std::this_thread::get_id() == callerThread) ++callerRan;
                if (c.caller->isCurrent()) fail("the caller's queue is current in the callback");
                if (c.caller == DispatchQueue::main()) {
                    if (DispatchQueue::isMainThread()) {
                        readInPostedJob();  // runs now, inside the callback: the read is re-entry
                    } else {
                        DispatchQueue::main()->async(readInPostedJob);
                    }
                } else {
                    try {
                        DispatchQueue::global()->sync([] {});
                    } catch (const std::exception& e) {
                        fail(std::string("sync onto the global queue: ") + e.what());
                    }
                    done.set_value();
                }
            });
            c.caller->async([&] {
                callerThread = std::this_thread::get_id();
                state->mutateAsync([](State& s) { s.count = 1; });
                if (state->get(&State::count) != 1) fail("the caller's read missed the write");
            });
            ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
            c.caller->syncBarrier([] {});  // the caller's job has ended
        }
        EXPECT_EQ(failures.load(), 0) << firstFailure;
        if (c.caller == DispatchQueue::main()) {
            EXPECT_EQ(postedReads.load(), kRounds);
        }
        EXPECT_EQ(callerRan.load(), kRounds) << "the write's own job ran a write";
    }
}

// A job that a thread inside a container's read or write takes over with a sync (no worker free)
// meets that container as a pool worker would, except that the thread holds its lock: a read with
// nothing queued goes on under the shared lock held; a read with a write queued, a write, or a read
// under the exclusive lock could only wait for the thread itself and fail, naming the lock held.
TEST(StateSync, AJobThatASyncTakesOverMeetsTheCallersContainerAsAWorkerWould) {
    enum class Outer { read, write };
    enum class Call { read, write };
    struct Case {
        const char* name;
        bool concurrent;  // the queue synced onto
        bool poolBusy;    // so the sync takes the job over; else a worker may run it
        Outer outer;
        bool outerQueued;
        Call call;
        const char* outcome;
    };
    const std::string held = "sync onto a state container whose lock the calling thread holds would wait forever";
    const std::vector<Case> cases{
        {"a serial queue's job reads the container read", false, true, Outer::read, false, Call::read, "3"},
        {"a concurrent queue's job reads the container read", true, true, Outer::read, false, Call::read, "3"},
        {"a worker's job reads the container read", false, false, Outer::read, false, Call::read, "3"},
        {"the job reads the container read, with a write queued", false, true, Outer::read, true, Call::read,
         held.c_str()},
        {"the job writes the container read", false, true, Outer::read, false, Call::write, held.c_str()},
        {"the job reads the container written", false, true, Outer::write, false, Call::read, held.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StateSync<State> x(State{3, "x"});
        const auto queue = c.concurrent ? platform::dispatch::DispatchQueue::concurrent("test.taken")
                                        : platform::dispatch::DispatchQueue::serial("test.taken");
        std::string outcome = "not run";
        {
            std::optional<PoolOccupation> pool;
            if (c.poolBusy) pool.emplace();
            finishesWithin(c.name, [&] {
                const auto body = [&] {
                    if (c.outerQueued) x.mutateAsync([](State& s) { s.name = "queued"; });
                    queue->async([&] {
                        try {
                            if (c.call == Call::read) {
                                outcome = std::to_string(x.get(&State::count));
                            } else {
                                x.mutate([](State& s) { s.count = 100; });
                                outcome = "wrote";
                            }
                        } catch (const platform::dispatch::DispatchDeadlockError& e) {
                            outcome = e.what();
                        }
                    });
                    queue->syncBarrier([] {});  // after the job, which it runs itself with no worker free
                };
                if (c.outer == Outer::write) {
                    x.mutate([&](State&) { body(); });
                } else {
                    x.read([&](const State&) { body(); });
                }
            });
        }
        EXPECT_EQ(outcome, c.outcome);
        finishesWithin(c.name, [&] {
            EXPECT_EQ(x.get(&State::name), c.outerQueued ? "queued" : "x");
            x.mutateAsync([](State& s) { s.count = 42; });
            EXPECT_EQ(x.get(&State::count), 42) << "the container stopped applying its writes";
        });
    }
}

// A queued write's callback may release the container's last owner: the writes run to their end
// on what they use, whether a waiting reader or the container's own job runs them, and a container
// made meanwhile is not taken for the released one. The reader's read returns the write.
TEST(StateSync, ACallbackThatReleasesItsOwnContainerLetsTheWritesRunToTheirEnd) {
    for (const bool readerRuns : {true, false}) {
        SCOPED_TRACE(readerRuns ? "a waiting reader runs the write" : "the container's job runs the write");
        // Outlives the container's state unless that state is released under a running callback.
        struct Sentinel {
            std::atomic<bool>& inCallback;
            std::atomic<bool>& releasedUnderCallback;
            std::atomic<bool>& released;
            ~Sentinel() {
                if (inCallback) releasedUnderCallback = true;
                released = true;
            }
        };
        std::atomic<bool> inCallback{false}, releasedUnderCallback{false}, released{false};
        std::atomic<int> freshSeen{-1};
        std::string freshOutcome = "not called";
        std::promise<void> callbackEnded;
        auto holder = std::make_unique<StateSync<State>>(State{});
        StateSync<State>* const raw = holder.get();
        std::shared_ptr<Sentinel> sentinel(new Sentinel{inCallback, releasedUnderCallback, released});
        raw->setOnMutate([&, sentinel](const State& n, const State&) {
            if (n.count != 1) return;
            inCallback = true;
            holder.reset();  // the last owner
            try {
                StateSync<State> fresh(State{7, "fresh"});  // may take the memory of one released
                freshSeen = fresh.get(&State::count);
                freshOutcome = "read";
            } catch (const platform::dispatch::DispatchDeadlockError& e) {
                freshOutcome = e.what();
            }
            inCallback = false;
            callbackEnded.set_value();
        });
        sentinel.reset();
        int readerSaw = -1;
        if (readerRuns) {
            PoolOccupation pool;  // the write's job waits for a worker
            raw->mutateAsync([](State& s) { s.count = 1; });
            finishesWithin("reader", [&] { readerSaw = raw->get(&State::count); });
        } else {
            raw->mutateAsync([](State& s) { s.count = 1; });
        }
        ASSERT_EQ(callbackEnded.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_TRUE(
            pelorix::testing::waitUntil("the container's state to be released", [&] { return released.load(); }));
        EXPECT_FALSE(releasedUnderCallback) << "the container's state was released while its callback ran";
        EXPECT_EQ(freshOutcome, "read");
        EXPECT_EQ(freshSeen.load(), 7);
        if (readerRuns) {
            EXPECT_EQ(readerSaw, 1);
        }
    }
}

// A notification of a delegate set reads a container with a write queued and, the pool busy, runs
// that write itself; the write's callback removes an observer from the same set. The thread has the
// set's queue around the write, so the change is made directly, as inside the notification itself,
// while the set's queue is still not current in the callback. The running notification reaches every
// observer it started with, the next one only those left.
TEST(StateSync, ACallbackRunByANotificationChangesTheDelegateSetDirectly) {
    Set set;
    auto removed = std::make_shared<Counting>();
    auto kept = std::make_shared<Counting>();
    set.add(removed);
    set.add(kept);
    StateSync<State> state(State{});
    std::string outcome = "not called";
    bool setQueueCurrent = true;
    state.setOnMutate([&](const State& n, const State&) {
        if (n.count != 1) return;
        setQueueCurrent = set.multicastQueue()->isCurrent();
        try {
            set.remove(removed);
            outcome = "removed";
        } catch (const platform::dispatch::DispatchDeadlockError& e) {
            outcome = e.what();
        }
    });
    std::atomic<int> seen{-1};
    {
        PoolOccupation pool;  // the notification and the write wait for a worker
        state.mutateAsync([](State& s) { s.count = 1; });
        set.notify([&](Listener& l) {
            seen = state.get(&State::count);
            l.heard();
        });
        // Runs the waiting notification on this thread, which then runs the write.
        finishesWithin("notification", [&] { set.multicastQueue()->sync([] {}); });
    }
    EXPECT_EQ(outcome, "removed");
    EXPECT_FALSE(setQueueCurrent) << "the notification's queue is current in a write run apart from it";
    EXPECT_EQ(seen.load(), 1);
    EXPECT_EQ(removed->count.load(), 1) << "the running notification lost an observer it started with";
    EXPECT_EQ(kept->count.load(), 1);
    EXPECT_EQ(set.delegateCount(), 1u);
    set.notify([](Listener& l) { l.heard(); });
    set.multicastQueue()->sync([] {});
    EXPECT_EQ(removed->count.load(), 1);
    EXPECT_EQ(kept->count.load(), 2);
}

// A reader that runs a queued write itself, the pool busy, runs it as a job of the container's
// queue: while the write's callback runs, the queues are not idle, even once the write's own job
// has found the write taken and ended.
TEST(StateSync, AQueuedWriteRunByAReaderKeepsTheQueuesBusyUntilItsCallbackEnds) {
    ASSERT_TRUE(platform::dispatch::DispatchQueue::waitUntilIdle()) << "work of an earlier test still runs";
    StateSync<State> state(State{});
    std::latch inCallback(1), release(1);
    state.setOnMutate([&](const State& n, const State&) {
        if (n.count != 1) return;
        inCallback.count_down();
        release.wait();
    });
    std::promise<int> readerSaw;
    std::thread reader;
    {
        PoolOccupation pool;  // the write's job waits for a worker
        state.mutateAsync([](State& s) { s.count = 1; });
        reader = std::thread([&] { readerSaw.set_value(state.get(&State::count)); });
        inCallback.wait();
    }  // the pool is free again: the write's job runs, finds the write taken, and ends
    EXPECT_FALSE(platform::dispatch::DispatchQueue::waitUntilIdle(1.0)) << "idle while the callback runs";
    release.count_down();
    auto saw = readerSaw.get_future();
    ASSERT_EQ(saw.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(saw.get(), 1);
    reader.join();
    EXPECT_TRUE(platform::dispatch::DispatchQueue::waitUntilIdle());
}

// A notification of a delegate set waits for a container's queued write that another thread runs,
// and the write's callback changes the same set: the change goes on at once, as when the
// notification's own thread runs the write, since the notification waits for it. First with the
// order forced (a free pool worker runs the write and its callback is changing the set before the
// notification reads), then with the notification queuing the write and reading at once, so that
// either thread may run it. The running notification reaches every observer it started with, the
// next one only those left.
TEST(StateSync, ACallbackRunByAWorkerChangesTheSetOfANotificationWaitingForIt) {
    struct Round {
        Set set;
        std::shared_ptr<Counting> removed = std::make_shared<Counting>();
        std::shared_ptr<Counting> kept = std::make_shared<Counting>();
        StateSync<State> state{State{}};
        std::string outcome = "not called";
        std::atomic<int> seen{-1};
        std::thread::id callbackThread, notificationThread;
        std::latch inCallback{1};
        Round() {
            set.add(removed);
            set.add(kept);
            state.setOnMutate([this](const State& n, const State&) {
                if (n.count != 1) return;
                callbackThread = std::this_thread::get_id();
                inCallback.count_down();
                try {
                    set.remove(removed);
                    outcome = "removed";
                } catch (const platform::dispatch::DispatchDeadlockError& e) {
                    outcome = e.what();
                }
            });
        }
        void expectOutcome() {
            EXPECT_EQ(outcome, "removed");
            EXPECT_EQ(seen.load(), 1) << "the notification's read missed the write";
            EXPECT_EQ(removed->count.load(), 1) << "the running notification lost an observer it started with";
            EXPECT_EQ(kept->count.load(), 1);
            set.notify([](Listener& l) { l.heard(); });
            EXPECT_EQ(set.delegateCount(), 1u);
            EXPECT_EQ(removed->count.load(), 1);
            EXPECT_EQ(kept->count.load(), 2);
        }
    };

    {
        SCOPED_TRACE("a free worker runs the write while the notification waits");
        Round r;
        std::latch inNotification(1), read(1);
        std::atomic<bool> first{true};
        r.set.notify([&](Listener& l) {
            if (first.exchange(false)) {
                r.notificationThread = std::this_thread::get_id();
                inNotification.count_down();
                read.wait();
            }
            if (r.seen < 0) r.seen = r.state.get(&State::count);
            l.heard();
        });
        finishesWithin("a worker's change of the set", [&] {
            inNotification.wait();
            r.state.mutateAsync([](State& s) { s.count = 1; });
            r.inCallback.wait();  // on a worker: the notification's thread waits above
            read.count_down();
            r.set.multicastQueue()->sync([] {});
        });
        EXPECT_NE(r.callbackThread, r.notificationThread);
        r.expectOutcome();
    }
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE("the notification queues the write and reads, round " + std::to_string(round));
        Round r;
        std::atomic<bool> first{true};
        r.set.notify([&](Listener& l) {
            if (first.exchange(false)) {
                r.state.mutateAsync([](State& s) { s.count = 1; });
                r.seen = r.state.get(&State::count);
            }
            l.heard();
        });
        finishesWithin("a change of the set from the write", [&] { r.set.multicastQueue()->sync([] {}); });
        r.expectOutcome();
        if (HasFailure()) break;
    }
    // The write is queued before the notification. When its callback's change of the set finds the
    // notification still waiting for a worker, it runs the notification itself, and the notification
    // reads the state as the write left it.
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE("the write queued before the notification, round " + std::to_string(round));
        Round r;
        r.set.notify([](Listener&) {});  // the set's queue is made
        finishesWithin("the notification after the write", [&] {
            std::latch notified(1);
            r.set.multicastQueue()->sync([&] {
                // The write may run at once, but changes the set only after the notification is queued.
                r.state.mutateAsync([&](State& s) {
                    notified.wait();
                    s.count = 1;
                });
                r.set.notify([&](Listener& l) {
                    if (r.seen < 0) r.seen = r.state.get(&State::count);
                    l.heard();
                });
                notified.count_down();
                // The callback waits for this block's end to change the set: the notification is
                // then ahead of it on the set's queue.
                if (round % 2 == 0) r.inCallback.wait();
            });
            r.set.multicastQueue()->sync([] {});
            r.state.readCopy();  // after the write and its callback
        });
        r.expectOutcome();
        if (HasFailure()) break;
    }
}

// A write that waits for a queued write whose callback releases the container's last owner runs its
// block on the state the container leaves and calls nothing back: the owner that the callback uses
// is gone. The caller runs the queued write itself (no worker is free), on its own thread and inside
// a block run apart.
TEST(StateSync, AWriteAfterACallbackReleasedItsContainerCallsNothingBack) {
    for (const bool insideAJob : {false, true}) {
        SCOPED_TRACE(insideAJob ? "inside a block run apart" : "on a host thread");
        struct Owner {
            StateSync<State> state{State{}};
            std::atomic<bool>& alive;
            explicit Owner(std::atomic<bool>& alive) : alive(alive) {}
            ~Owner() { alive = false; }
        };
        std::atomic<bool> ownerAlive{true};
        std::atomic<int> callbacksWithoutOwner{0};
        auto holder = std::make_unique<Owner>(ownerAlive);
        Owner* const raw = holder.get();
        raw->state.setOnMutate([&](const State& n, const State&) {
            if (!ownerAlive) {
                ++callbacksWithoutOwner;  // a callback here would use the owner
                return;
            }
            if (n.count == 1) holder.reset();
        });
        int blockSaw = -1;
        const auto write = [&] {
            raw->state.mutateAsync([](State& s) { s.count = 1; });
            raw->state.mutate([&](State& s) {
                blockSaw = s.count;
                s.count = 2;
            });
        };
        {
            PoolOccupation pool;  // the queued write's job waits for a worker
            finishesWithin("the write", [&] {
                if (insideAJob) {
                    platform::dispatch::DispatchQueue::serial("test.caller")->runAsJob(write);
                } else {
                    write();
                }
            });
        }
        EXPECT_FALSE(ownerAlive);
        EXPECT_EQ(blockSaw, 1) << "the write missed the queued write";
        EXPECT_EQ(callbacksWithoutOwner.load(), 0);
    }
}

// A change callback may release the container's last owner during its own write, with nothing
// queued, whether it holds the owner strongly or weakly (as the library's callbacks do): the
// container's state and the callback itself stay until the write has ended, and the owner's method
// observing the container is not called once the owner is gone.
TEST(StateSync, ACallbackThatReleasesItsContainerDuringItsOwnWriteEndsFirst) {
    for (const bool weakly : {false, true}) {
        SCOPED_TRACE(weakly ? "the callback holds the owner weakly" : "the callback releases the owner it holds");
        struct Owner {
            StateSync<State> state{State{}};
            std::atomic<int>* observed = nullptr;
            void onChange(const State&, const State&) { ++*observed; }
        };
        // Outlives the callback unless the callback is released while it runs.
        struct Sentinel {
            std::atomic<bool>& inCallback;
            std::atomic<bool>& releasedUnderCallback;
            ~Sentinel() {
                if (inCallback) releasedUnderCallback = true;
            }
        };
        std::atomic<bool> inCallback{false}, releasedUnderCallback{false};
        std::atomic<int> observed{0};
        auto owner = std::make_shared<Owner>();
        owner->observed = &observed;
        Owner* const raw = owner.get();
        std::weak_ptr<Owner> weak = owner;
        auto sentinel = std::make_shared<Sentinel>(Sentinel{inCallback, releasedUnderCallback});
        raw->state.setOnMutate([&, weak, sentinel](const State&, const State&) {
            inCallback = true;
            if (weakly) {
                if (auto strong = weak.lock()) owner.reset();  // `strong` is the last owner until here
            } else {
                owner.reset();
            }
            inCallback = false;
        });
        raw->state.observeWith<&Owner::onChange>(owner);
        sentinel.reset();
        raw->state.mutate([](State& s) { s.count = 1; });
        EXPECT_TRUE(weak.expired());
        EXPECT_FALSE(releasedUnderCallback) << "the callback was released while it ran";
        EXPECT_EQ(observed.load(), 0) << "the owner's method was called once the owner was gone";
    }
}
