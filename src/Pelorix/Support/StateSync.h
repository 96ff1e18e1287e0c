#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/dispatch/BlockingScope.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/LazyDeque.h"
#include "platform/dispatch/ThreadAnnotations.h"

namespace pelorix::sdk {

namespace detail {
template <class T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };
template <class T>
concept Describable = requires(const T& v) {
    { v.description() } -> std::convertible_to<std::string>;
};

// The containers the calling thread is inside of (running a read, a write or a callback), innermost
// first: a synchronous call into one of them would wait on the calling thread itself.
struct StateSyncFrame {
    const void* core;
    StateSyncFrame* outer;
};
constinit inline thread_local StateSyncFrame* stateSyncFrames = nullptr;

class StateSyncScope {
public:
    explicit StateSyncScope(const void* core) : frame_{core, stateSyncFrames} { stateSyncFrames = &frame_; }
    ~StateSyncScope() { stateSyncFrames = frame_.outer; }
    StateSyncScope(const StateSyncScope&) = delete;
    StateSyncScope& operator=(const StateSyncScope&) = delete;

    static bool inside(const void* core) {
        for (const StateSyncFrame* f = stateSyncFrames; f; f = f->outer) {
            if (f->core == core) return true;
        }
        return false;
    }

private:
    StateSyncFrame frame_;
};

// Hides the containers the calling thread is inside of, for a drain it runs on behalf of another
// container, and shows them again when the drain ends.
class StateSyncOuterFramesHidden {
public:
    StateSyncOuterFramesHidden() : outer_(stateSyncFrames) { stateSyncFrames = nullptr; }
    ~StateSyncOuterFramesHidden() { stateSyncFrames = outer_; }
    StateSyncOuterFramesHidden(const StateSyncOuterFramesHidden&) = delete;
    StateSyncOuterFramesHidden& operator=(const StateSyncOuterFramesHidden&) = delete;

private:
    StateSyncFrame* outer_;
};

[[noreturn]] inline void throwStateSyncReentry() {
    throw platform::dispatch::DispatchDeadlockError(
        "sync onto a state container from its own block or callback would wait forever");
}
}  // namespace detail

// The container of one owner's mutable state. Reads run side by side on the calling thread under a
// shared lock; writes take the lock alone, and each successful write calls onMutate(new, old) inside
// the write. Waiting threads sleep in the kernel; no synchronous read or write hops to another thread.
//
// mutateAsync queues its write and returns: the writes queued on one container run, with their
// callbacks, one at a time in the order queued, on the container's own queue ("PelorixSDK.state",
// made on first use), never inside the mutateAsync call. A synchronous read or write waits until
// every write queued before it has run (so it sees them and comes after their callbacks); with
// nothing queued it waits for nothing. That wait is a sync onto the container's queue: when the
// writes' job has not started, the waiting caller runs it on its own thread, as any sync runs the
// jobs ahead of it; a job already running elsewhere is waited for (a BlockingScope on a pool
// worker). So the wait never needs a free pool thread, even with every thread of the pool, up to
// its ceiling, waiting this way.
//
// A block or callback must not call a synchronous operation of its own container (read, get,
// readCopy, mutate, description): such a call fails at once with DispatchDeadlockError.
// mutateAsync only queues and may be called from anywhere.
template <class T>
class StateSync {
public:
    using OnMutate = std::function<void(const T& newValue, const T& oldValue)>;

    explicit StateSync(T initial, OnMutate onMutate = nullptr)
        : core_(std::make_shared<Core>(std::move(initial), std::move(onMutate))) {}

    ~StateSync() { core_->alive.store(false, std::memory_order_release); }

    StateSync(const StateSync&) = delete;
    StateSync& operator=(const StateSync&) = delete;

    // Runs block(value&) alone and returns its result. A block that throws passes its exception on,
    // keeps what it changed before throwing, and makes no callback.
    template <class F>
    auto mutate(F&& block) -> std::invoke_result_t<F&, T&> {
        Core& core = *core_;
        core.refuseReentry();
        core.awaitQueued();
        std::unique_lock lock(core.mutex);
        detail::StateSyncScope scope(&core);
        return core.write(block);
    }

    // Queues a write and returns at once. Dropped when the container is gone before it runs.
    void mutateAsync(std::function<void(T&)> block) {
        Core& core = *core_;
        std::shared_ptr<platform::dispatch::DispatchQueue> queue;
        {
            std::lock_guard lock(core.queuedMutex);
            core.queued.push_back(std::move(block));
            core.submitted.fetch_add(1, std::memory_order_release);
            // A drain that runs, or a drain job not yet run, takes this write too.
            if (core.draining || core.drainPosted) return;
            core.drainPosted = true;
            if (!core.queue) core.queue = platform::dispatch::DispatchQueue::serial("PelorixSDK.state");
            queue = core.queue;
        }
        std::weak_ptr<Core> weak = core_;
        queue->async([weak] {
            if (auto strong = weak.lock()) strong->drainJob();
        });
    }

    template <class F>
    auto read(F&& block) const -> std::invoke_result_t<F&, const T&> {
        Core& core = *core_;
        core.refuseReentry();
        core.awaitQueued();
        std::shared_lock lock(core.mutex);
        detail::StateSyncScope scope(&core);
        return block(std::as_const(core.value));
    }

    T readCopy() const {
        return read([](const T& v) { return v; });
    }

    // One field's current value: `_state.get(&State::connectionState)`.
    template <class M>
    M get(M T::*field) const {
        return read([field](const T& v) -> M { return v.*field; });
    }

    std::string description() const {
        return "StateSync(" + read([](const T& v) { return describe(v); }) + ")";
    }

    // Assign once, in the owner's constructor, before the container is used on another thread.
    void setOnMutate(OnMutate callback) { core_->onMutate = std::move(callback); }
    const OnMutate& onMutate() const { return core_->onMutate; }

    // The same for the usual callback, one of the owner's methods while the owner exists:
    // `state_.observeWith<&Owner::onStateMutate>(shared_from_this())` calls
    // owner->onStateMutate(new, old) after each write, holding the owner weakly, and does nothing
    // once the owner is gone. Unlike a callback that captures a weak_ptr, it puts nothing on the
    // heap, which counts for owners made by the thousand (a large room's participants and
    // publications). Runs after onMutate when both are set.
    template <auto Method, class Owner>
    void observeWith(const std::shared_ptr<Owner>& owner) {
        core_->observer = owner;
        core_->observe = [](void* target, const T& newValue, const T& oldValue) {
            (static_cast<Owner*>(target)->*Method)(newValue, oldValue);
        };
    }

private:
    struct Core {
        Core(T v, OnMutate cb) : value(std::move(v)), onMutate(std::move(cb)) {}

        // A synchronous call from inside this container's own block or callback fails at once.
        void refuseReentry() const {
            if (detail::StateSyncScope::inside(this)) detail::throwStateSyncReentry();
        }

        // Returns once every write queued before the call has run (or been dropped). The wait is a
        // sync onto the container's queue, which takes over a drain job that has not started (as a
        // serial queue's sync runs the jobs ahead of it) and parks behind one that runs; its block
        // then drains what no job has taken yet (writes whose job is still being posted). So no
        // write is left behind, and the wait never needs a free pool thread.
        void awaitQueued() EXCLUDES(mutex, queuedMutex) {
            if (applied.load(std::memory_order_acquire) == submitted.load(std::memory_order_acquire)) return;
            std::shared_ptr<platform::dispatch::DispatchQueue> q;
            {
                std::lock_guard queuedLock(queuedMutex);
                q = queue;  // set with the first queued write, before it was counted
            }
            q->sync([this] {
                if (claimDrain()) drain();
            });
        }

        // Whether the calling job may run the drain: writes wait, and no drain runs.
        bool claimDrain() EXCLUDES(queuedMutex) {
            std::lock_guard queuedLock(queuedMutex);
            if (draining || queued.empty()) return false;
            draining = true;
            return true;
        }

        // The job on the container's queue that mutateAsync posts.
        void drainJob() EXCLUDES(mutex, queuedMutex) {
            {
                std::lock_guard queuedLock(queuedMutex);
                drainPosted = false;
            }
            if (claimDrain()) drain();
        }

        // Runs the queued writes, each alone, in order, with its callback, until none is left. Runs only
        // in a job of the container's queue, which set `draining`.
        void drain() EXCLUDES(mutex, queuedMutex) {
            // On a waiting caller's thread, the caller's own containers are not the drain's: the
            // callbacks meet the caller's outer reads and writes as they would on another thread.
            detail::StateSyncOuterFramesHidden hidden;
            detail::StateSyncScope scope(this);
            for (;;) {
                std::function<void(T&)> block;
                {
                    std::lock_guard queuedLock(queuedMutex);
                    if (queued.empty()) {
                        draining = false;
                        return;
                    }
                    block = std::move(queued.front());
                    queued.pop_front();
                }
                // A container released by its owner drops the writes that have not started.
                if (alive.load(std::memory_order_acquire)) {
                    std::unique_lock lock(mutex);
                    try {
                        write(block);
                    } catch (...) {
                        // A queued write has no caller to report to; what it changed stays.
                    }
                }
                block = nullptr;
                applied.fetch_add(1, std::memory_order_release);
                applied.notify_all();
            }
        }

        // The callback sees the value itself as the new state: it runs under the exclusive lock and
        // cannot reach this container synchronously, so nothing changes the value while it runs, and
        // only the old state needs a copy.
        template <class F>
        decltype(auto) write(F& block) REQUIRES(mutex) {
            if (!onMutate && !observe) return block(value);
            T old = value;
            if constexpr (std::is_void_v<std::invoke_result_t<F&, T&>>) {
                block(value);
                changed(old);
            } else {
                decltype(auto) result = block(value);
                changed(old);
                return result;
            }
        }

        void changed(const T& old) REQUIRES(mutex) {
            if (onMutate) onMutate(std::as_const(value), old);
            if (observe) {
                if (auto owner = observer.lock()) observe(owner.get(), std::as_const(value), old);
            }
        }

        platform::SharedMutex mutex ACQUIRED_BEFORE(queuedMutex);
        T value GUARDED_BY(mutex);
        // Set before the container is shared (setOnMutate, observeWith), read-only after.
        OnMutate onMutate;
        std::weak_ptr<void> observer;                          // observeWith's owner
        void (*observe)(void*, const T&, const T&) = nullptr;  // and its method

        // Writes queued, and queued writes run or dropped, since the container was made (both
        // wrap). Equal when nothing is queued; a waiting caller sleeps on `applied`.
        std::atomic<std::uint32_t> submitted{0};
        std::atomic<std::uint32_t> applied{0};
        platform::Mutex queuedMutex;
        // Allocates on the first queued write.
        platform::dispatch::LazyDeque<std::function<void(T&)>> queued GUARDED_BY(queuedMutex);
        bool draining GUARDED_BY(queuedMutex) = false;     // a thread runs drain()
        bool drainPosted GUARDED_BY(queuedMutex) = false;  // a drain job waits on the queue
        std::shared_ptr<platform::dispatch::DispatchQueue> queue GUARDED_BY(queuedMutex);
        std::atomic<bool> alive{true};
    };

    static std::string describe(const T& v) {
        if constexpr (detail::Describable<T>) {
            return v.description();
        } else if constexpr (detail::Streamable<T>) {
            std::ostringstream os;
            os << v;
            return os.str();
        } else {
            return "...";
        }
    }

    std::shared_ptr<Core> core_;
};

}  // namespace pelorix::sdk
