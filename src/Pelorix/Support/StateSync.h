#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/dispatch/BlockingScope.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/HeldFrames.h"
#include "platform/dispatch/LazyDeque.h"
#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/dispatch/TurnLoans.h"

namespace pelorix::sdk {

namespace detail {
template <class T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };
template <class T>
concept Describable = requires(const T& v) {
    { v.description() } -> std::convertible_to<std::string>;
};

// How the calling thread holds a container: inside a read (its shared lock), inside a write's block
// (its exclusive lock), or inside the callback of a synchronous or a queued write (the exclusive
// lock, with the write's change made). The exclusive holds hold the container alone: a thread
// waiting for its lock or its queued writes waits for this one (HeldFrames.h).
enum class StateSyncHold : std::uint8_t {
    shared = 0,
    exclusive = platform::dispatch::kHoldsAlone | 1,
    callback = platform::dispatch::kHoldsAlone | 2,
    queuedCallback = platform::dispatch::kHoldsAlone | 3,
};

// The containers the calling thread is inside of are its held frames (HeldFrames.h), innermost
// first, each named by the TurnLoans its waiting threads lend through. A job the thread runs apart
// from what it was doing (a drain of queued writes, a job that a sync took over) begins at
// `apartFrom`: the frames from there outward are the caller's, whose locks the thread still holds.
class StateSyncScope {
public:
    StateSyncScope(const platform::dispatch::TurnLoans& key, StateSyncHold hold)
        : frame_(&key, static_cast<std::uint8_t>(hold)) {}

    // What the calling thread is of a container.
    enum class Relation {
        none,
        inside,          // in its block or callback: a synchronous call would be re-entry
        holdsShared,     // holds its read lock, around a job it runs apart
        holdsExclusive,  // holds its write lock, the same way, in the write's block
        holdsWritten,    // holds its write lock around a job run apart from a synchronous write's callback
        holdsQueuedWritten,  // the same from a queued write's callback (that write not yet counted run)
    };
    static Relation relation(const platform::dispatch::TurnLoans& key) {
        const void* const core = &key;
        const platform::dispatch::HeldFrame* f = platform::dispatch::heldFrames;
        const platform::dispatch::HeldFrame* const apart = platform::dispatch::apartFrom;
        for (; f != apart; f = f->outer) {
            if (f->owner == core) return Relation::inside;
        }
        Relation held = Relation::none;
        for (; f; f = f->outer) {
            if (f->owner != core) continue;
            switch (static_cast<StateSyncHold>(f->hold)) {
                case StateSyncHold::exclusive: return Relation::holdsExclusive;
                case StateSyncHold::callback: return Relation::holdsWritten;
                case StateSyncHold::queuedCallback: return Relation::holdsQueuedWritten;
                case StateSyncHold::shared: held = Relation::holdsShared; break;
            }
        }
        return held;
    }

    // The write has made its change and calls back now.
    void enterCallback(bool queuedWrite) {
        frame_.setHold(static_cast<std::uint8_t>(queuedWrite ? StateSyncHold::queuedCallback : StateSyncHold::callback));
    }

private:
    platform::dispatch::HeldFrameScope frame_;
};

[[noreturn]] inline void throwStateSyncReentry() {
    throw platform::dispatch::DispatchDeadlockError(
        "sync onto a state container from its own block or callback would wait forever");
}

[[noreturn]] inline void throwStateSyncHeld() {
    throw platform::dispatch::DispatchDeadlockError(
        "sync onto a state container whose lock the calling thread holds would wait forever");
}

[[noreturn]] inline void throwStateSyncCycle(const char* waitedFor) {
    throw platform::dispatch::DispatchDeadlockError(std::string("a wait for ") + waitedFor +
                                                    " of a state container, held by a thread that waits for the "
                                                    "calling thread, would wait forever");
}

// A wait for a container's lock, while it lasts.
struct StateSyncBlocked {
    std::atomic<bool> waiting{true};
    static bool stillWaiting(const void* context) {
        return static_cast<const StateSyncBlocked*>(context)->waiting.load(std::memory_order_acquire);
    }
};

// A queued write has no caller to report to: what it or its callback throws is written out, as the
// dispatch does for a job that throws, and the container goes on with the next write.
inline void reportQueuedWriteThrew(const char* what) {
    std::fprintf(stderr, "state: a queued write on a container of queue \"PelorixSDK.state\" threw: %s\n", what);
}
}  // namespace detail

// The container of one owner's mutable state. Reads run side by side on the calling thread under a
// shared lock; writes take the lock alone, and each successful write calls onMutate(new, old) inside
// the write. Waiting threads sleep in the kernel; no synchronous read or write hops to another thread.
//
// mutateAsync queues its write and returns: the writes queued on one container run, with their
// callbacks, one at a time in the order queued, as jobs of the container's own queue
// ("PelorixSDK.state", made on first use), never inside the mutateAsync call. A synchronous read or
// write waits until every write queued before it has run (so it sees them and comes after their
// callbacks), and for none queued after it; with nothing queued it waits for nothing. When no thread
// is running the queued writes, the waiting caller runs them itself, up to its own, as a job of the
// container's queue apart from the caller's job: in those writes and their callbacks the caller's
// queues are not current, isMainThread() is false, and the caller's containers are met as from
// another thread. Writes running elsewhere are waited for (a BlockingScope on a pool worker), and
// the waiting caller lends the thread running them the turns of the queues it holds (TurnLoans.h):
// a sync from those writes or their callbacks onto such a queue, which could only wait for the
// caller, goes on at once (a callback changing the delegate set whose notification waits). So the
// wait never needs a free pool thread, even with every thread of the pool, up to its ceiling,
// waiting this way. What a queued write or its callback throws is written to standard error, and
// the container goes on with the next write.
// A caller that has to wait for the lock of a synchronous write lends that writer its turns the same
// way: a sync from the write's block or callback onto a queue the waiting caller holds goes on (a
// notification reading the container while the write's callback changes the notification's set).
// Loans reach along a chain of such waits to any depth, whichever of its links forms last.
// Which waits fail rather than go on, with DispatchDeadlockError naming what they wait for:
//   - a sync onto the main queue from a write or callback that the main thread waits for this way;
//   - a barrier sync onto a concurrent queue whose reader waits for the write this way;
//   - a wait for the writes or the lock of a container whose writer waits, through such waits, for
//     the calling thread (two threads each in a write of one container, waiting for the other's).
// DispatchQueue::waitUntilIdle() from a write or callback leaves out the jobs waiting for it.
//
// A block or callback must not call a synchronous operation of its own container (read, get,
// readCopy, mutate, description): such a call fails at once with DispatchDeadlockError. So does a
// synchronous call that could only wait for its own thread: a write, or a read with writes queued,
// to a container whose lock the thread holds around a job it runs apart (queued writes it runs for
// another container, a queued job that a sync takes over). A read there with nothing queued goes
// on under the lock the thread holds, taking no second one: a shared lock, or the exclusive lock of
// a write that has made its change and calls back (a job that a sync from the callback took over,
// such as a notification of the set that the callback changes, reads the state as the write left
// it; the write itself, still running, is not counted as queued). Under the exclusive lock of a
// write's block it fails. Such a job meets the container as a pool worker would, but for the lock
// its own thread holds.
// A callback may release the container's last owner: the queued writes, run by whichever thread,
// and a synchronous write keep the container's state, and the callback, alive until they end. A
// synchronous call on a container released meanwhile returns after the wait, touching only that
// state: its block runs on the state, and a write makes no callback (a callback may use the owner,
// gone with the container).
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
        if (!platform::dispatch::heldFrames && core.nothingQueued()) [[likely]] {
            // The change callback may release the container's last owner: the state, its lock and
            // the callback itself stay until the write has ended.
            std::shared_ptr<Core> keep;
            if (core.hasCallback()) keep = core_;
            core.lockWaiting();
            std::unique_lock lock(core.mutex, std::adopt_lock);
            detail::StateSyncScope scope(core.loans, detail::StateSyncHold::exclusive);
            return core.write(block, scope, false);
        }
        return Core::mutateWaiting(core_, block);
    }

    // Queues a write and returns at once. Dropped when the container is gone before it runs.
    void mutateAsync(std::function<void(T&)> block) {
        Core& core = *core_;
        std::shared_ptr<platform::dispatch::DispatchQueue> queue;
        {
            std::lock_guard lock(core.queuedMutex);
            core.queued.push_back(std::move(block));
            core.submitted.fetch_add(1, std::memory_order_release);
            // A drain that runs, or a drain job not yet run, takes this write too (a drain that
            // stops short of it posts a job for it).
            if (core.draining || core.drainPosted) return;
            core.drainPosted = true;
            if (!core.queue) core.queue = platform::dispatch::DispatchQueue::serial("PelorixSDK.state");
            queue = core.queue;
        }
        core.postDrainJob(queue);
    }

    template <class F>
    auto read(F&& block) const -> std::invoke_result_t<F&, const T&> {
        Core& core = *core_;
        // The usual read, inside a job or outside one: no container held, nothing queued.
        if (!platform::dispatch::heldFrames && core.nothingQueued()) [[likely]] {
            core.lockSharedWaiting();
            std::shared_lock lock(core.mutex, std::adopt_lock);
            detail::StateSyncScope scope(core.loans, detail::StateSyncHold::shared);
            return block(std::as_const(core.value));
        }
        return Core::readWaiting(core_, block);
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
    struct Core : std::enable_shared_from_this<Core> {
        Core(T v, OnMutate cb) : value(std::move(v)), onMutate(std::move(cb)) {}

        bool nothingQueued() const { return reached(submitted.load(std::memory_order_acquire)); }

        // A read inside some container's block, or with writes queued. A queued write's callback may
        // release the container's last owner: the wait holds the core.
        template <class F>
        [[gnu::noinline]] static auto readWaiting(const std::shared_ptr<Core>& owned, F& block)
            -> std::invoke_result_t<F&, const T&> {
            Core& core = *owned;
            if (core.refuseWait(true)) return core.readHeld(block);
            std::shared_ptr<Core> keep;
            if (!core.nothingQueued()) {
                keep = owned;
                core.awaitQueued();
            }
            core.lockSharedWaiting();
            std::shared_lock lock(core.mutex, std::adopt_lock);
            detail::StateSyncScope scope(core.loans, detail::StateSyncHold::shared);
            return block(std::as_const(core.value));
        }

        // A write inside some container's block, or with writes queued; as readWaiting. The write
        // keeps the core until it has ended, since a callback, its own or a queued write's, may
        // release the container's last owner.
        template <class F>
        [[gnu::noinline]] static auto mutateWaiting(const std::shared_ptr<Core>& owned, F& block)
            -> std::invoke_result_t<F&, T&> {
            std::shared_ptr<Core> keep = owned;
            Core& core = *keep;
            core.refuseWait(false);
            if (!core.nothingQueued()) core.awaitQueued();
            core.lockWaiting();
            std::unique_lock lock(core.mutex, std::adopt_lock);
            detail::StateSyncScope scope(core.loans, detail::StateSyncHold::exclusive);
            return core.write(block, scope, false);
        }

        // Refuses a synchronous call that could only wait for its own thread: from inside this
        // container's own block or callback, or while the thread holds this container's lock around
        // a drain it runs for another. Returns true for the one call allowed there, a read with
        // nothing queued, which the thread's shared lock already covers.
        bool refuseWait(bool isRead) const {
            using Relation = detail::StateSyncScope::Relation;
            switch (detail::StateSyncScope::relation(loans)) {
                case Relation::none: return false;
                case Relation::inside: detail::throwStateSyncReentry();
                case Relation::holdsExclusive: detail::throwStateSyncHeld();
                case Relation::holdsShared:
                case Relation::holdsWritten:
                    if (isRead && reached(submitted.load(std::memory_order_acquire))) return true;
                    detail::throwStateSyncHeld();
                case Relation::holdsQueuedWritten:
                    // The write running on this thread is the one queued write not yet counted run.
                    if (isRead && static_cast<std::int32_t>(submitted.load(std::memory_order_acquire) -
                                                            applied.load(std::memory_order_acquire)) == 1) {
                        return true;
                    }
                    detail::throwStateSyncHeld();
            }
            return false;
        }

        // A read by a thread that holds the lock already (shared, or exclusive with the write's change
        // made), so nothing writes meanwhile. (A second shared lock could wait behind a writer that
        // waits for the first, or for good behind the thread's own exclusive lock.)
        template <class F>
        decltype(auto) readHeld(F& block) const NO_THREAD_SAFETY_ANALYSIS {
            detail::StateSyncScope scope(loans, detail::StateSyncHold::shared);
            return block(std::as_const(value));
        }

        // Take the lock, shared or alone. The usual lock is free at once. A thread that has to wait
        // for the thread holding it alone lends that thread its turns meanwhile (TurnLoans.h): a sync
        // from that write's block or callback onto a queue the waiting thread holds goes on (a
        // notification reading the container whose write changes the notification's delegate set).
        // A wait for a thread that waits for the calling thread fails.
        void lockSharedWaiting() ACQUIRE_SHARED(mutex) NO_THREAD_SAFETY_ANALYSIS {
            if (mutex.try_lock_shared()) [[likely]] return;
            lockBlocked(true);
        }
        void lockWaiting() ACQUIRE(mutex) NO_THREAD_SAFETY_ANALYSIS {
            if (mutex.try_lock()) [[likely]] return;
            lockBlocked(false);
        }
        [[gnu::noinline]] void lockBlocked(bool shared) NO_THREAD_SAFETY_ANALYSIS {
            detail::StateSyncBlocked blocked;
            {
                platform::dispatch::TurnLoans::Loan loan(loans, &detail::StateSyncBlocked::stillWaiting, &blocked);
                if (loan.closesCycle()) detail::throwStateSyncCycle("the lock");
                platform::dispatch::BlockingScope blocking;  // the holder may wait for a pool worker
                if (shared) {
                    mutex.lock_shared();
                } else {
                    mutex.lock();
                }
                blocked.waiting.store(false, std::memory_order_release);
            }
        }

        // Whether the queued writes counted up to `target` have run (or been dropped).
        bool reached(std::uint32_t target) const {
            return static_cast<std::int32_t>(applied.load(std::memory_order_acquire) - target) >= 0;
        }

        // Returns once every write queued before the call has run (or been dropped); waits for none
        // queued later. When no thread runs the queued writes, the caller runs them, up to its own;
        // otherwise it waits for the thread that does, and takes over should that one stop short
        // (a waiter with fewer writes to wait for, a job at its budget). So the wait never needs a
        // free pool thread. The caller holds the core strongly meanwhile.
        void awaitQueued() const EXCLUDES(mutex, queuedMutex) {
            auto& self = const_cast<Core&>(*this);
            const std::uint32_t target = submitted.load(std::memory_order_acquire);
            while (!reached(target)) {
                const std::uint32_t seen = progress.load(std::memory_order_acquire);
                std::shared_ptr<platform::dispatch::DispatchQueue> q;
                {
                    std::lock_guard queuedLock(self.queuedMutex);
                    if (reached(target)) return;
                    if (!self.draining) q = self.queue;  // set with the first queued write
                }
                if (q) {
                    // The drain is taken inside the job, so that the wait for idle counts it from
                    // before the posted job can find it taken and end.
                    q->runAsJob([&] {
                        {
                            std::lock_guard queuedLock(self.queuedMutex);
                            if (self.draining) return;
                            self.draining = true;
                        }
                        self.drain(target);
                    });
                    continue;
                }
                // The thread that runs the writes may sync onto a queue this thread holds (a write's
                // callback changing the delegate set whose notification waits here): it goes on.
                const Waited waited{this, target};
                platform::dispatch::TurnLoans::Loan loan(self.loans, &Waited::stillWaiting, &waited);
                if (loan.closesCycle()) detail::throwStateSyncCycle("the queued writes");
                platform::dispatch::BlockingScope blocking;  // the drain may wait for a pool worker
                progress.wait(seen, std::memory_order_acquire);
            }
        }

        // A wait for the queued writes counted up to `target`.
        struct Waited {
            const Core* core;
            std::uint32_t target;
            static bool stillWaiting(const void* context) {
                const auto* waited = static_cast<const Waited*>(context);
                return !waited->core->reached(waited->target);
            }
        };

        void postDrainJob(const std::shared_ptr<platform::dispatch::DispatchQueue>& q) {
            q->async([weak = this->weak_from_this()] {
                if (auto strong = weak.lock()) strong->drainJob();
            });
        }

        // The job on the container's queue that mutateAsync posts.
        void drainJob() EXCLUDES(mutex, queuedMutex) {
            {
                std::lock_guard queuedLock(queuedMutex);
                drainPosted = false;
                if (draining || queued.empty()) return;
                draining = true;
            }
            drain(std::nullopt);
        }

        // Runs the queued writes, each alone, in order, with its callback: for a waiting caller those
        // counted up to `until`, in a job a budget of them. Called with `draining` set; clears it,
        // whatever throws, and has a job posted for what is left.
        void drain(std::optional<std::uint32_t> until) EXCLUDES(mutex, queuedMutex) {
            struct End {
                Core& core;
                ~End() { core.drainEnded(); }
            } end{*this};
            // The frames of the thread's caller, if any, are not the drain's.
            platform::dispatch::ApartFrameScope apart;
            platform::dispatch::TurnLoans::Runner runner(loans);
            for (int budget = kDrainBudget; until || budget > 0; --budget) {
                if (until && reached(*until)) return;
                std::function<void(T&)> block;
                {
                    std::lock_guard queuedLock(queuedMutex);
                    if (queued.empty()) return;
                    block = std::move(queued.front());
                    queued.pop_front();
                }
                // A container released by its owner drops the writes that have not started.
                if (alive.load(std::memory_order_acquire)) {
                    try {
                        std::unique_lock lock(mutex);
                        detail::StateSyncScope scope(loans, detail::StateSyncHold::exclusive);
                        write(block, scope, true);
                    } catch (const std::exception& e) {
                        detail::reportQueuedWriteThrew(e.what());
                    } catch (...) {
                        detail::reportQueuedWriteThrew("a non-standard exception");
                    }
                }
                block = nullptr;
                applied.fetch_add(1, std::memory_order_release);
                progress.fetch_add(1, std::memory_order_release);
                progress.notify_all();
            }
        }

        void drainEnded() EXCLUDES(queuedMutex) {
            std::shared_ptr<platform::dispatch::DispatchQueue> repost;
            {
                std::lock_guard queuedLock(queuedMutex);
                draining = false;
                if (!queued.empty() && !drainPosted) {
                    drainPosted = true;
                    repost = queue;
                }
            }
            // Waiters whose writes are still queued take the drain over, or wait for the job.
            progress.fetch_add(1, std::memory_order_release);
            progress.notify_all();
            if (repost) postDrainJob(repost);
        }

        // The callback sees the value itself as the new state: it runs under the exclusive lock and
        // cannot reach this container synchronously, so nothing changes the value while it runs, and
        // only the old state needs a copy.
        template <class F>
        decltype(auto) write(F& block, detail::StateSyncScope& scope, bool queuedWrite) REQUIRES(mutex) {
            // A write that begins once the owner has released the container (a synchronous one that
            // waited for a queued write whose callback did so) calls nothing back: the callback may
            // use the owner, gone with it.
            if (!hasCallback() || !alive.load(std::memory_order_acquire)) return block(value);
            T old = value;
            if constexpr (std::is_void_v<std::invoke_result_t<F&, T&>>) {
                block(value);
                scope.enterCallback(queuedWrite);
                changed(old);
            } else {
                decltype(auto) result = block(value);
                scope.enterCallback(queuedWrite);
                changed(old);
                return result;
            }
        }

        bool hasCallback() const { return onMutate || observe; }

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

        // A job's drain runs this many writes, then posts another job for the rest, so a chain of
        // writes queued from callbacks does not hold a pool worker for good.
        static constexpr int kDrainBudget = 64;

        // Writes queued, and queued writes run or dropped, since the container was made (both
        // wrap). Equal when nothing is queued.
        std::atomic<std::uint32_t> submitted{0};
        std::atomic<std::uint32_t> applied{0};
        // Moves on with every queued write run and every drain's end; a waiting caller sleeps on it.
        mutable std::atomic<std::uint32_t> progress{0};
        platform::Mutex queuedMutex;
        // Allocates on the first queued write.
        platform::dispatch::LazyDeque<std::function<void(T&)>> queued GUARDED_BY(queuedMutex);
        bool draining GUARDED_BY(queuedMutex) = false;     // a thread runs drain()
        bool drainPosted GUARDED_BY(queuedMutex) = false;  // a drain job waits on the queue
        std::shared_ptr<platform::dispatch::DispatchQueue> queue GUARDED_BY(queuedMutex);
        std::atomic<bool> alive{true};
        // Lent by threads that wait for the writes to the thread that runs them.
        platform::dispatch::TurnLoans loans;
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
