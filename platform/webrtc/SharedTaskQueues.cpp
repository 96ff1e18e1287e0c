/*
 * Runs many serial task queues on a few shared worker threads, with one more thread for delayed
 * tasks. Posting stores the task in the queue's core and puts the core on the pool's ready list
 * unless it is already there or running; a worker then runs a short batch and lists the core again
 * if tasks remain. Delayed tasks wait in a map ordered by due time until the timer thread posts
 * them the same way. The core's two flags, changed under its mutex, keep it with at most one
 * worker, which makes each queue serial.
 */
#include "platform/webrtc/native/SharedTaskQueues.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "api/units/time_delta.h"

namespace platform::webrtc::native {

namespace {

using Task = absl::AnyInvocable<void() &&>;
class SharedTaskQueue;

// What a queue's tasks and the pool share: it outlives the queue while the pool still holds it.
struct QueueCore {
    std::mutex mutex;
    std::condition_variable idle;
    std::deque<Task> tasks;
    SharedTaskQueue* queue = nullptr;  // valid while !deleted, or while running
    bool scheduled = false;            // on the pool's ready list
    bool running = false;
    bool deleted = false;
};

class Pool {
public:
    static Pool& instance() {
        // Never destroyed: libwebrtc may post from its threads while the process exits.
        static Pool* pool = new Pool();
        return *pool;
    }

    int threads() const { return static_cast<int>(workers_); }

    void schedule(std::shared_ptr<QueueCore> core) {
        {
            std::lock_guard lock(mutex_);
            ready_.push_back(std::move(core));
        }
        wake_.notify_one();
    }

    void after(::webrtc::TimeDelta delay, std::weak_ptr<QueueCore> core, Task task) {
        // A negative delay counts as zero, so the task is due at once but still goes through the
        // timer thread.
        const auto due = std::chrono::steady_clock::now() + std::chrono::microseconds(std::max<int64_t>(0, delay.us()));
        {
            std::lock_guard lock(timerMutex_);
            timers_.emplace(due, Delayed{std::move(core), std::move(task)});
        }
        // The new task may be due before the one the timer thread sleeps for, so it has to look at
        // the earliest entry again.
        timerWake_.notify_one();
    }

private:
    struct Delayed {
        std::weak_ptr<QueueCore> core;
        Task task;
    };

    // Half the hardware threads, kept within 2 to 4: 6 gives 3, 16 gives 4, and 0 (count unknown)
    // gives 2.
    Pool() : workers_(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u)) {
        for (unsigned i = 0; i < workers_; ++i) {
            std::thread([this] {
                pthread_setname_np(pthread_self(), "pelorix_rtc_tq");
                work();
            }).detach();
        }
        std::thread([this] {
            pthread_setname_np(pthread_self(), "pelorix_rtc_tq_tm");
            time();
        }).detach();
    }

    void work();
    void time();

    const unsigned workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<QueueCore>> ready_;
    std::mutex timerMutex_;
    std::condition_variable timerWake_;
    std::multimap<std::chrono::steady_clock::time_point, Delayed> timers_;
};

void post(const std::shared_ptr<QueueCore>& core, Task task) {
    bool schedule = false;
    {
        std::lock_guard lock(core->mutex);
        if (core->deleted) return;  // dropped (destroyed outside the lock)
        core->tasks.push_back(std::move(task));
        // Only a post that finds both flags false lists the core. While a worker runs it, the new
        // task is found by that worker's loop or by its last check under this mutex.
        if (!core->scheduled && !core->running) schedule = core->scheduled = true;
    }
    if (schedule) Pool::instance().schedule(core);
}

class SharedTaskQueue final : public ::webrtc::TaskQueueBase {
public:
    explicit SharedTaskQueue(std::string name) : name_(std::move(name)), core_(std::make_shared<QueueCore>()) {
        core_->queue = this;
    }

    void Delete() override {
        // Declared outside the lock: destroying a task may post to this queue, which takes the
        // same mutex.
        std::deque<Task> dropped;
        {
            std::unique_lock lock(core_->mutex);
            core_->deleted = true;
            dropped.swap(core_->tasks);
            // Waiting inside the queue's own task would never end, because running is cleared only
            // after that task returns.
            if (!IsCurrent()) core_->idle.wait(lock, [&] { return !core_->running; });
        }
        dropped.clear();
        delete this;
    }

    void PostTask(Task task) override { post(core_, std::move(task)); }

    void PostDelayedTask(Task task, ::webrtc::TimeDelta delay) override {
        Pool::instance().after(delay, core_, std::move(task));
    }
    void PostDelayedHighPrecisionTask(Task task, ::webrtc::TimeDelta delay) override {
        Pool::instance().after(delay, core_, std::move(task));
    }

    // Runs one task as this queue's.
    static void run(SharedTaskQueue* queue, Task& task) {
        // The task may call Delete() and free the queue, so this is static and reads none of the
        // queue's members afterwards.
        CurrentTaskQueueSetter current(queue);
        std::move(task)();
        task = nullptr;  // whatever the task holds is released while the queue is still current
    }

private:
    ~SharedTaskQueue() override = default;
    const std::string name_;
    const std::shared_ptr<QueueCore> core_;
};

void Pool::work() {
    for (;;) {
        std::shared_ptr<QueueCore> core;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return !ready_.empty(); });
            core = std::move(ready_.front());
            ready_.pop_front();
        }
        {
            // While running, the queue is on no thread's list: its tasks run one at a time.
            std::lock_guard lock(core->mutex);
            core->scheduled = false;
            // Deleted while on the ready list: the queue pointer is no longer valid, and Delete()
            // did not wait for this worker.
            if (core->deleted) continue;
            core->running = true;
        }
        // A few tasks per turn, so that one busy queue does not hold a thread from the others.
        for (int turn = 0; turn < 16; ++turn) {
            Task task;
            SharedTaskQueue* queue = nullptr;
            {
                std::lock_guard lock(core->mutex);
                // Checked before each task, since the previous one may have deleted the queue.
                if (core->deleted || core->tasks.empty()) break;
                task = std::move(core->tasks.front());
                core->tasks.pop_front();
                queue = core->queue;
            }
            SharedTaskQueue::run(queue, task);
        }
        bool again = false;
        {
            std::lock_guard lock(core->mutex);
            core->running = false;
            if (core->deleted) {
                core->idle.notify_all();
            } else if (!core->tasks.empty()) {
                // The core goes to the back of the ready list: with 40 tasks waiting, it takes
                // turns of 16, 16 and 8.
                again = core->scheduled = true;
            }
        }
        if (again) schedule(std::move(core));
    }
}

void Pool::time() {
    std::unique_lock lock(timerMutex_);
    for (;;) {
        if (timers_.empty()) {
            // Any wake-up, even a spurious one, only leads back to the checks at the top of the
            // loop.
            timerWake_.wait(lock);
            continue;
        }
        const auto due = timers_.begin()->first;
        if (std::chrono::steady_clock::now() < due) {
            timerWake_.wait_until(lock, due);
            continue;
        }
        Delayed delayed = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        lock.unlock();
        // Posted without the timer lock, so after() is not held up. If the core is gone, the task
        // is destroyed unrun below, also unlocked, as its destructor may call after().
        if (auto core = delayed.core.lock()) post(core, std::move(delayed.task));
        delayed.task = nullptr;
        lock.lock();
    }
}

}  // namespace

// The deleter ends the queue through Delete(), as the destructor is private.
std::unique_ptr<::webrtc::TaskQueueBase, ::webrtc::TaskQueueDeleter> makeSharedTaskQueue(absl::string_view name) {
    return std::unique_ptr<::webrtc::TaskQueueBase, ::webrtc::TaskQueueDeleter>(new SharedTaskQueue(std::string(name)));
}

int sharedTaskQueueThreads() { return Pool::instance().threads(); }

}  // namespace platform::webrtc::native
