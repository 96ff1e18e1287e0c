#include "Pelorix/Support/StateSync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/EventLog.h"

using pelorix::sdk::StateSync;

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

// Occupies every worker of the shared pool with a job that waits until released, then runs
// `afterRelease` (if any) in each of those jobs.
class PoolOccupation {
public:
    explicit PoolOccupation(std::function<void()> afterRelease = nullptr)
        : workers_(std::max(4u, std::thread::hardware_concurrency())), arrived_(workers_ + 1) {
        for (unsigned i = 0; i < workers_; ++i) {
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
// queue's thread.
TEST(StateSync, ACallerRunningAQueuedWriteLetsItsCallbackReadTheCallersContainer) {
#if defined(__SANITIZE_THREAD__)
    // The two containers are read inside each other both ways: ThreadSanitizer reports the order of
    // the two locks as a possible deadlock, though every lock taken on the outer one is shared.
    GTEST_SKIP() << "reads nest both ways";
#endif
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
