// The runtime layers against the bare mechanisms beneath them.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <functional>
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

// Runs body() as a job of a serial queue on a pool worker and waits for it.
template <class Body>
void insideAPoolJob(Body body) {
    auto q = DispatchQueue::serial("bench.job");
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    q->async([&] {
        body();
        std::lock_guard lock(m);
        done = true;
        cv.notify_one();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
}

// One field read with nothing queued and no container held: on the calling thread, and inside a
// pool job (where the library makes most of its reads).
void BM_StateSyncRead(benchmark::State& st) {
    StateSync<State> state(State{});
    for (auto _ : st) benchmark::DoNotOptimize(state.get(&State::counter));
}
BENCHMARK(BM_StateSyncRead);

void BM_StateSyncReadInAJob(benchmark::State& st) {
    StateSync<State> state(State{});
    insideAPoolJob([&] {
        for (auto _ : st) benchmark::DoNotOptimize(state.get(&State::counter));
    });
}
BENCHMARK(BM_StateSyncReadInAJob);

// The floor of both: the field read under a bare reader-writer lock's shared lock.
void bareSharedRead(benchmark::State& st) {
    std::shared_mutex mutex;
    State state;
    for (auto _ : st) {
        std::shared_lock lock(mutex);
        benchmark::DoNotOptimize(state.counter);
    }
}
void BM_Floor_StateSyncRead(benchmark::State& st) { bareSharedRead(st); }
BENCHMARK(BM_Floor_StateSyncRead);
void BM_Floor_StateSyncReadInAJob(benchmark::State& st) {
    insideAPoolJob([&] { bareSharedRead(st); });
}
BENCHMARK(BM_Floor_StateSyncReadInAJob);

// One write with nothing queued, no change callback and no container held, against its floor: the
// same change under a bare reader-writer lock's exclusive lock. Goal: within 1.25x of the floor
// (callgrind's instruction count, where the wall time is noisy).
void BM_StateSyncMutate(benchmark::State& st) {
    StateSync<State> state(State{});
    for (auto _ : st) state.mutate([](State& s) { ++s.counter; });
    benchmark::DoNotOptimize(state.get(&State::counter));
}
BENCHMARK(BM_StateSyncMutate);

void BM_Floor_StateSyncMutate(benchmark::State& st) {
    std::shared_mutex mutex;
    State state;
    for (auto _ : st) {
        std::unique_lock lock(mutex);
        ++state.counter;
        benchmark::DoNotOptimize(state.counter);
    }
}
BENCHMARK(BM_Floor_StateSyncMutate);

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

// A bare worker thread taking jobs from a locked queue: the floor under the queue's hops below.
class BareWorker {
public:
    BareWorker() : thread_([this] { run(); }) {}
    ~BareWorker() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return !jobs_.empty() || stop_; });
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    std::thread thread_;
};

// Blocks until done() has been called.
struct Latch {
    void done() {
        std::lock_guard lock(mutex);
        finished = true;
        cv.notify_one();
    }
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return finished; });
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
};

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

// The floor: the same 100 notifications as jobs on a bare worker, each calling the 10 observers it
// holds weakly.
void BM_Floor_MulticastNotify10(benchmark::State& st) {
    BareWorker worker;
    std::mutex mutex;
    std::vector<std::weak_ptr<Observer>> set;
    std::vector<std::shared_ptr<Observer>> observers;
    for (int i = 0; i < 10; ++i) {
        observers.push_back(std::make_shared<Observer>());
        set.push_back(observers.back());
    }
    for (auto _ : st) {
        for (int i = 0; i < 100; ++i) {
            worker.post([&, i] {
                std::vector<std::shared_ptr<Observer>> live;
                {
                    std::lock_guard lock(mutex);
                    for (const auto& weak : set) {
                        if (auto o = weak.lock()) live.push_back(std::move(o));
                    }
                }
                for (const auto& o : live) o->event(i);
            });
        }
        Latch latch;
        worker.post([&] { latch.done(); });
        latch.wait();
    }
    st.SetItemsProcessed(st.iterations() * 100);
}
BENCHMARK(BM_Floor_MulticastNotify10)->UseRealTime();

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

// The floor: five steps on a bare worker, each posting the next with its value, the caller waiting
// for the last.
void BM_Floor_PromiseChain5(benchmark::State& st) {
    BareWorker worker;
    for (auto _ : st) {
        Latch latch;
        int result = 0;
        std::function<void(int, int)> step = [&](int v, int left) {
            if (left == 0) {
                result = v;
                latch.done();
                return;
            }
            worker.post([&step, v, left] { step(v + 1, left - 1); });
        };
        step(0, 5);
        latch.wait();
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_Floor_PromiseChain5)->UseRealTime();

}  // namespace
