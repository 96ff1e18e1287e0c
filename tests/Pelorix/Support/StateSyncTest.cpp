#include "Pelorix/Support/StateSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

using pelorix::sdk::StateSync;

namespace {

struct State {
    int count = 0;
    std::string name;
    bool operator==(const State&) const = default;
    std::string description() const { return "State(count: " + std::to_string(count) + ")"; }
};

struct Recorder {
    std::mutex m;
    std::vector<std::pair<State, State>> calls;
    void record(const State& n, const State& o) {
        std::lock_guard lock(m);
        calls.emplace_back(n, o);
    }
    std::vector<std::pair<State, State>> get() {
        std::lock_guard lock(m);
        return calls;
    }
};

}  // namespace

TEST(StateSync, WritesCallBackWithNewAndOldValues) {
    Recorder rec;
    StateSync<State> state(State{});
    state.setOnMutate([&](const State& n, const State& o) { rec.record(n, o); });

    EXPECT_EQ(state.mutate([](State& s) { return ++s.count; }), 1);
    state.mutate([](State&) {});  // no change still calls back, with equal values
    state.mutate([](State& s) { s.name = "b"; });

    auto calls = rec.get();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].second.count, 0);
    EXPECT_EQ(calls[0].first.count, 1);
    EXPECT_EQ(calls[1].first, calls[1].second);
    EXPECT_EQ(calls[2].second, calls[1].first);  // old of a write is new of the one before
    EXPECT_EQ(calls[2].first.name, "b");
}

TEST(StateSync, FailedWriteKeepsItsPartialChangeAndMakesNoCallback) {
    Recorder rec;
    StateSync<State> state(State{});
    state.setOnMutate([&](const State& n, const State& o) { rec.record(n, o); });
    EXPECT_THROW(state.mutate([](State& s) {
        s.count = 5;
        throw std::invalid_argument("bad");
    }),
                 std::invalid_argument);
    EXPECT_EQ(state.get(&State::count), 5);
    EXPECT_TRUE(rec.get().empty());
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
