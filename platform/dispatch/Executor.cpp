#include "platform/dispatch/Executor.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"

namespace platform::dispatch::detail {
namespace {

// A FIFO of tasks served by a fixed set of threads. Process-wide and never destroyed, so that no
// thread outlives the object it serves at exit.
class ThreadExecutor final : public Executor {
public:
    ThreadExecutor(unsigned threads, bool stealing, bool isMain) : stealing_(stealing) {
        for (unsigned i = 0; i < threads; ++i) {
            std::thread([this, isMain] {
                if (isMain) mainThreadId() = std::this_thread::get_id();
                loop();
            }).detach();
        }
    }

    void post(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        cv_.notify_one();
    }

    bool allowsStealing() const override { return stealing_; }

    static std::thread::id& mainThreadId() {
        static std::thread::id id;
        return id;
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [this] { return !tasks_.empty(); });
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    bool stealing_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
};

struct IdleCounter {
    std::mutex mutex;
    std::condition_variable cv;
    long outstanding = 0;
    // Times the count fell to zero. A waiter woken by a fall to zero may find new work already
    // counted when it gets the lock (a camera's frames keep coming); the idle moment still counts.
    unsigned long idleMoments = 0;
};

IdleCounter& idleCounter() {
    static auto* counter = new IdleCounter();
    return *counter;
}

}  // namespace

Executor& Executor::pool() {
    static auto* pool = new ThreadExecutor(std::max(4u, std::thread::hardware_concurrency()), true, false);
    return *pool;
}

Executor& Executor::mainThread() {
    static auto* main = [] {
        auto* executor = new ThreadExecutor(1, false, true);
        // The thread records its id as it starts; wait for it so onMainThread() is right at once.
        std::mutex m;
        std::condition_variable cv;
        bool ready = false;
        executor->post([&] {
            std::lock_guard lock(m);
            ready = true;
            cv.notify_one();
        });
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return ready; });
        return executor;
    }();
    return *main;
}

bool Executor::onMainThread() {
    mainThread();
    return std::this_thread::get_id() == ThreadExecutor::mainThreadId();
}

void workStarted() {
    auto& c = idleCounter();
    std::lock_guard lock(c.mutex);
    ++c.outstanding;
}

void workFinished() {
    auto& c = idleCounter();
    std::lock_guard lock(c.mutex);
    if (--c.outstanding == 0) {
        ++c.idleMoments;
        c.cv.notify_all();
    }
}

}  // namespace platform::dispatch::detail

namespace platform::dispatch {

bool DispatchQueue::waitUntilIdle(double timeoutSeconds) {
    auto& c = detail::idleCounter();
    std::unique_lock lock(c.mutex);
    const auto moments = c.idleMoments;
    return c.cv.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                         [&] { return c.outstanding == 0 || c.idleMoments != moments; });
}

}  // namespace platform::dispatch
