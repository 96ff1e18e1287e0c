#include "platform/dispatch/Executor.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/dispatch/BlockingScope.h"
#include "platform/dispatch/DispatchQueue.h"

namespace platform::dispatch::detail {
namespace {

// The executor whose worker runs on this thread, when that executor stands in for blocked workers.
thread_local Executor* standingInExecutor = nullptr;

// A FIFO of tasks served by a set of threads. Process-wide and never destroyed, so that no thread
// outlives the object it serves at exit.
//
// With stand-ins (the pool): a worker inside a BlockingScope does not count as serving. When tasks
// wait, no worker is idle and fewer than `size` workers serve, one more thread starts; a thread
// beyond `size` ends after it has been idle for kStandInLinger with enough workers serving again.
// The threads never number more than the ceiling (kThreadCeiling, or twice `size` on a machine with
// more cores than half of it): at the ceiling, queued tasks wait for a worker to free, as they would
// without stand-ins. Reaching the ceiling, and failing to start a thread, each warn once per executor
// (the pool is one per process), on stderr with no lock held (the queues hand their posts over once
// their own locks are released): this library sits under the logging layer.
// Without blocking waits the pool keeps its `size` threads and does nothing more per task than a
// count compared under the lock it already takes.
class ThreadExecutor final : public Executor {
public:
    ThreadExecutor(unsigned threads, bool stealing, bool isMain, bool standIns)
        : stealing_(stealing), standIns_(standIns), size_(threads), ceiling_(std::max(kThreadCeiling, 2 * threads)) {
        std::lock_guard lock(mutex_);
        for (unsigned i = 0; i < threads; ++i) startWorkerLocked(isMain);
    }

    void post(std::function<void()> task) override {
        Warning warning;
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
            warning = standInIfNeededLocked();
        }
        cv_.notify_one();
        warn(warning);
    }

    bool allowsStealing() const override { return stealing_; }

    void blockingBegan() override {
        Warning warning;
        {
            std::lock_guard lock(mutex_);
            ++blocked_;
            warning = standInIfNeededLocked();
        }
        warn(warning);
    }

    void blockingEnded() override {
        std::lock_guard lock(mutex_);
        --blocked_;
    }

    PoolThreads threadCounts() {
        std::lock_guard lock(mutex_);
        return {threads_, peak_, ceiling_};
    }

    static std::thread::id& mainThreadId() {
        static std::thread::id id;
        return id;
    }

private:
    static constexpr std::chrono::seconds kStandInLinger{2};
    // The most threads the pool has, its workers and stand-ins together: the platform's own dispatch
    // pool stops at 64 worker threads too.
    static constexpr unsigned kThreadCeiling = 64;

    // Noticed under the lock, written after it is released.
    enum class Warning { none, ceiling, cannotStart };

    void startWorkerLocked(bool isMain) {  // mutex_ held
        std::thread([this, isMain] {
            if (isMain) mainThreadId() = std::this_thread::get_id();
            if (standIns_) standingInExecutor = this;
            loop();
        }).detach();
        ++threads_;
        peak_ = std::max(peak_, threads_);
    }

    Warning standInIfNeededLocked() {  // mutex_ held
        if (blocked_ == 0 || idle_ > 0 || tasks_.empty() || threads_ - blocked_ >= size_) return Warning::none;
        // Past the ceiling, or with no thread to spare, the tasks wait for a worker as they would
        // without stand-ins.
        if (threads_ >= ceiling_) {
            if (ceilingWarned_) return Warning::none;
            ceilingWarned_ = true;
            return Warning::ceiling;
        }
        // A thread that cannot start, for whatever reason, leaves the pool as it was (the counts change
        // only once the thread is made) and the tasks queued.
        try {
            startWorkerLocked(false);
        } catch (...) {
            if (startFailureWarned_) return Warning::none;
            startFailureWarned_ = true;
            startError_ = describeCurrentException();
            return Warning::cannotStart;
        }
        return Warning::none;
    }

    static std::string describeCurrentException() {
        try {
            throw;
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            return "an exception of unknown type";
        }
    }

    // Called without the lock, by the thread that noticed the warning.
    void warn(Warning warning) const {
        switch (warning) {
            case Warning::none: return;
            case Warning::ceiling:
                std::fprintf(stderr,
                             "dispatch: the worker pool is at its ceiling of %u threads; queued jobs wait for a "
                             "worker to free\n",
                             ceiling_);
                return;
            case Warning::cannotStart:
                // startError_ is written once, before this warning, and never again.
                std::fprintf(stderr,
                             "dispatch: cannot start a stand-in worker (%s); queued jobs wait for a worker to free\n",
                             startError_.c_str());
                return;
        }
    }

    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            while (tasks_.empty()) {
                ++idle_;
                if (standIns_ && threads_ > size_) {
                    const bool woken = cv_.wait_for(lock, kStandInLinger, [this] { return !tasks_.empty(); });
                    --idle_;
                    if (!woken && threads_ - blocked_ > size_) {
                        --threads_;  // a stand-in no longer needed
                        return;
                    }
                } else {
                    cv_.wait(lock);
                    --idle_;
                }
            }
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            // The idle worker that post() woke may be this one, taken for an earlier task.
            const Warning warning = tasks_.empty() ? Warning::none : standInIfNeededLocked();
            lock.unlock();
            warn(warning);
            task();
            task = nullptr;
            lock.lock();
        }
    }

    const bool stealing_;
    const bool standIns_;
    const unsigned size_;     // the workers that serve when none is blocked
    const unsigned ceiling_;  // the most threads, stand-ins included
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    unsigned threads_ = 0;  // live worker threads
    unsigned peak_ = 0;     // the most live at once
    unsigned idle_ = 0;     // waiting for a task
    unsigned blocked_ = 0;  // inside a BlockingScope
    bool ceilingWarned_ = false;
    bool startFailureWarned_ = false;
    std::string startError_;  // the first failure to start a thread
};

// A wait for idle by a thread that runs counted jobs itself: idle for it is the count falling to
// the number of its own.
struct OwnIdleWaiter {
    long own;
    bool reached = false;
};

struct IdleCounter {
    std::mutex mutex;
    std::condition_variable cv;
    long outstanding = 0;
    // Times the count fell to zero. A waiter woken by a fall to zero may find new work already
    // counted when it gets the lock (a camera's frames keep coming); the idle moment still counts.
    unsigned long idleMoments = 0;
    std::vector<OwnIdleWaiter*> ownWaiters;  // each marked once the count falls to its own
};

thread_local long ownWork = 0;  // counted jobs the calling thread is running

IdleCounter& idleCounter() {
    static auto* counter = new IdleCounter();
    return *counter;
}

}  // namespace

Executor& Executor::pool() {
    static auto* pool = new ThreadExecutor(std::max(4u, std::thread::hardware_concurrency()), true, false, true);
    return *pool;
}

Executor& Executor::mainThread() {
    static auto* main = [] {
        auto* executor = new ThreadExecutor(1, false, true, false);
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

PoolThreads poolThreads() { return static_cast<ThreadExecutor&>(Executor::pool()).threadCounts(); }

Executor* Executor::standingIn() { return standingInExecutor; }

namespace {
thread_local unsigned mainThreadHiddenDepth = 0;
}  // namespace

MainThreadHidden::MainThreadHidden() { ++mainThreadHiddenDepth; }
MainThreadHidden::~MainThreadHidden() { --mainThreadHiddenDepth; }

bool Executor::onMainThread() { return mainThreadHiddenDepth == 0 && onMainThreadItself(); }

bool Executor::onMainThreadItself() {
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
    --c.outstanding;
    bool wake = false;
    for (auto* waiter : c.ownWaiters) {
        if (!waiter->reached && c.outstanding <= waiter->own) wake = waiter->reached = true;
    }
    if (c.outstanding == 0) {
        ++c.idleMoments;
        wake = true;
    }
    if (wake) c.cv.notify_all();
}

void ownWorkBegan() { ++ownWork; }

void ownWorkEnded() { --ownWork; }

long ownWorkCount() { return ownWork; }

void idleWaitersRecheck() {
    auto& c = idleCounter();
    std::lock_guard lock(c.mutex);
    if (!c.ownWaiters.empty()) c.cv.notify_all();
}

}  // namespace platform::dispatch::detail

namespace platform::dispatch {

bool DispatchQueue::waitUntilIdle(double timeoutSeconds) {
    auto& c = detail::idleCounter();
    const auto limit = std::chrono::duration<double>(timeoutSeconds);
    const long own = detail::ownWork;
    if (own == 0 && !detail::mayBeWaitedFor()) {
        std::unique_lock lock(c.mutex);
        const auto moments = c.idleMoments;
        return c.cv.wait_for(lock, limit, [&] { return c.outstanding == 0 || c.idleMoments != moments; });
    }
    // Inside the caller's own jobs, or with jobs waiting for the caller: neither can end while it
    // waits; the others may need a worker. The jobs waiting for the caller are counted again on each
    // wake, since a thread may begin such a wait meanwhile (it wakes this wait).
    BlockingScope blocking;
    std::unique_lock lock(c.mutex);
    detail::OwnIdleWaiter me{own};
    c.ownWaiters.push_back(&me);
    const bool idle = c.cv.wait_for(lock, limit, [&] {
        me.own = own + detail::jobsWaitingForCallingThread();
        return c.outstanding <= me.own || me.reached;
    });
    std::erase(c.ownWaiters, &me);
    return idle;
}

}  // namespace platform::dispatch

namespace platform::dispatch {
namespace {
thread_local bool insideBlockingScope = false;  // an inner scope counts nothing more
}  // namespace

BlockingScope::BlockingScope() : executor_(insideBlockingScope ? nullptr : detail::Executor::standingIn()) {
    if (!executor_) return;
    insideBlockingScope = true;
    executor_->blockingBegan();
}

BlockingScope::~BlockingScope() {
    if (!executor_) return;
    executor_->blockingEnded();
    insideBlockingScope = false;
}

}  // namespace platform::dispatch
