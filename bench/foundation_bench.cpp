// The runtime layers against the bare mechanisms beneath them.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "Pelorix/Support/MulticastDelegate.h"
#include "Pelorix/Support/StateSync.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/promises/Promise.h"

using namespace pelorix::sdk;
using platform::dispatch::DispatchQueue;

namespace {

struct State {
    int counter = 0;
    double value = 0;
};

// One read in ten is a write, from several threads at once.
StateSync<State>* sharedState;
void BM_StateSyncContended(benchmark::State& st) {
    if (st.thread_index() == 0) sharedState = new StateSync<State>(State{});
    for (auto _ : st) {
        for (int i = 0; i < 10; ++i) {
            if (i == 0) {
                sharedState->mutate([](State& s) { ++s.counter; });
            } else {
                benchmark::DoNotOptimize(sharedState->get(&State::counter));
            }
        }
    }
    if (st.thread_index() == 0) {
        delete sharedState;
    }
}
BENCHMARK(BM_StateSyncContended)->Threads(1)->Threads(4)->UseRealTime();

std::shared_mutex floorMutex;
State floorState;
void BM_Floor_StateSyncContended(benchmark::State& st) {
    for (auto _ : st) {
        for (int i = 0; i < 10; ++i) {
            if (i == 0) {
                std::unique_lock lock(floorMutex);
                ++floorState.counter;
            } else {
                std::shared_lock lock(floorMutex);
                benchmark::DoNotOptimize(floorState.counter);
            }
        }
    }
}
BENCHMARK(BM_Floor_StateSyncContended)->Threads(1)->Threads(4)->UseRealTime();

// A job handed to another thread and its completion awaited.
void BM_SerialQueueHop(benchmark::State& st) {
    auto q = DispatchQueue::serial("bench.hop");
    std::mutex m;
    std::condition_variable cv;
    for (auto _ : st) {
        bool done = false;
        q->async([&] {
            std::lock_guard lock(m);
            done = true;
            cv.notify_one();
        });
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
    }
}
BENCHMARK(BM_SerialQueueHop)->UseRealTime();

void BM_Floor_SerialQueueHop(benchmark::State& st) {
    std::mutex m;
    std::condition_variable cv;
    std::function<void()> job;
    bool stop = false;
    std::thread worker([&] {
        std::unique_lock lock(m);
        for (;;) {
            cv.wait(lock, [&] { return job || stop; });
            if (stop) return;
            auto j = std::move(job);
            job = nullptr;
            lock.unlock();
            j();
            lock.lock();
        }
    });
    std::condition_variable doneCv;
    for (auto _ : st) {
        bool done = false;
        {
            std::lock_guard lock(m);
            job = [&] {
                std::lock_guard l(m);
                done = true;
                doneCv.notify_one();
            };
        }
        cv.notify_one();
        std::unique_lock lock(m);
        doneCv.wait(lock, [&] { return done; });
    }
    {
        std::lock_guard lock(m);
        stop = true;
    }
    cv.notify_one();
    worker.join();
}
BENCHMARK(BM_Floor_SerialQueueHop)->UseRealTime();

struct Observer {
    virtual ~Observer() = default;
    virtual void event(int v) { sum += v; }
    long sum = 0;
};

// 100 notifications, each to 10 observers, delivered.
void BM_MulticastNotify10(benchmark::State& st) {
    MulticastDelegate<Observer> set;
    std::vector<std::shared_ptr<Observer>> observers;
    for (int i = 0; i < 10; ++i) {
        observers.push_back(std::make_shared<Observer>());
        set.add(observers.back());
    }
    for (auto _ : st) {
        for (int i = 0; i < 100; ++i) set.notify([i](Observer& o) { o.event(i); });
        set.multicastQueue()->sync([] {});
    }
    st.SetItemsProcessed(st.iterations() * 100);
}
BENCHMARK(BM_MulticastNotify10)->UseRealTime();

// A promise chain of five steps on one queue.
void BM_PromiseChain5(benchmark::State& st) {
    auto q = DispatchQueue::serial("bench.promise");
    for (auto _ : st) {
        auto p = platform::promises::Promise<int>::fulfilled(0)
                     .then(q, [](int v) { return v + 1; })
                     .then(q, [](int v) { return v + 1; })
                     .then(q, [](int v) { return v + 1; })
                     .then(q, [](int v) { return v + 1; })
                     .then(q, [](int v) { return v + 1; });
        benchmark::DoNotOptimize(p.wait(5));
    }
}
BENCHMARK(BM_PromiseChain5)->UseRealTime();

}  // namespace
