#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/dispatch/DispatchWorkItem.h"

namespace platform::dispatch {

class QueueCore;

// Raised by sync()/syncBarrier() when the caller is itself running a job of the target queue:
// waiting would never end, so the call fails at once instead.
class DispatchDeadlockError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// A dispatch queue: serial (one job at a time, in order) or concurrent (jobs side by side, barrier
// jobs alone). Many queues share a small worker pool; the main queue is served by one dedicated
// main thread that the library starts on first use.
//
// sync() runs its block on the calling thread once every earlier job of the queue has finished. When
// those earlier jobs are still waiting for a worker, the caller runs them itself, so a sync never
// needs a free worker and nested syncs across queues cannot starve the pool. (The main queue's jobs
// are never taken over: they run on the main thread only.) A job taken over this way begins anew
// what the caller's block holds (HeldFrames.h), as on a worker; the caller's queues stay current in
// it, since the caller waits for it. A sync onto a serial queue whose turn is held by a thread that
// waits for the calling thread's work goes on at once without the turn (TurnLoans.h); so does a read
// sync onto a concurrent queue whose reader waits so, while a barrier sync there fails with
// DispatchDeadlockError, as does a sync onto the main queue when the main thread waits so.
class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
public:
    static std::shared_ptr<DispatchQueue> serial(std::string label);
    static std::shared_ptr<DispatchQueue> concurrent(std::string label);
    static const std::shared_ptr<DispatchQueue>& main();
    static const std::shared_ptr<DispatchQueue>& global();

    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    const std::string& label() const;
    bool isConcurrent() const;

    void async(std::function<void()> job);
    void async(const std::shared_ptr<DispatchWorkItem>& item);
    // On a concurrent queue: runs alone, after every earlier job and before every later one.
    // On a serial queue it is the same as async().
    void asyncBarrier(std::function<void()> job);
    void asyncAfter(double seconds, std::function<void()> job);
    void asyncAfter(double seconds, const std::shared_ptr<DispatchWorkItem>& item);
    // Like asyncAfter(); the returned id is for cancelAfter(), which drops the job, and what it holds,
    // unless it has already fired (then it does nothing).
    std::uint64_t cancellableAfter(double seconds, std::function<void()> job);
    static void cancelAfter(std::uint64_t id);

    template <class F>
    auto sync(F&& block) -> std::invoke_result_t<F&> {
        return syncInvoke(std::forward<F>(block), false);
    }
    template <class F>
    auto syncBarrier(F&& block) -> std::invoke_result_t<F&> {
        return syncInvoke(std::forward<F>(block), true);
    }

    // Runs block on the calling thread as a job of this queue of its own, apart from whatever the
    // caller is running: inside it this queue is current, the caller's queues are not, and
    // isMainThread() is false, and what the caller holds is met as from another job (HeldFrames.h).
    // It counts as a job of this queue for waitUntilIdle() while it runs, a throw ending it too. For
    // an owner that lets a waiting thread run a job it would otherwise post (a state container's
    // queued writes); the owner makes sure no other job of this queue does the same work meanwhile.
    // A sync from the block onto one of the caller's queues that could only wait for the caller (a
    // serial queue it runs, the main queue on the main thread) fails at once with
    // DispatchDeadlockError. Not for the main queue.
    template <class F>
    void runAsJob(F&& block) {
        runAsJobImpl([&] { block(); });
    }

    // True while the calling thread runs a job of this queue (also inside a nested sync), not counting
    // the jobs the thread runs around a runAsJob() block.
    bool isCurrent() const;
    // True while the calling thread holds this queue's turn: it runs a job of the queue (also inside
    // a nested sync) or a sync's block on it, here or around a runAsJob() block it is in; for the
    // main queue, on the main thread. Not for a runAsJob() block of this queue alone, which holds
    // no turn. For "run it now if this thread has the queue, else sync": on a serial queue no other
    // job of it runs meanwhile, and a sync would wait for the calling thread.
    bool isHeldByCallingThread() const;
    static bool isMainThread();

    // Blocks until no queue of the process has a job queued or running (other than the calling
    // thread's own; a runAsJob() block is a job), or until the time limit; returns whether idle was
    // reached. A moment of idle
    // counts even when new work has arrived by the time the waiter wakes. The jobs of threads that
    // wait for the calling thread through turn loans (TurnLoans.h), which cannot end while it waits,
    // are left out as its own are. For tests and for the manual clock.
    static bool waitUntilIdle(double timeoutSeconds = 10.0);

private:
    explicit DispatchQueue(std::shared_ptr<QueueCore> core);
    void runSync(const std::function<void()>& block, bool barrier);
    void runAsJobImpl(const std::function<void()>& block);

    template <class F>
    auto syncInvoke(F&& block, bool barrier) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            runSync([&] { block(); }, barrier);
        } else if constexpr (std::is_reference_v<R>) {
            std::remove_reference_t<R>* result = nullptr;
            runSync([&] { result = &block(); }, barrier);
            return *result;
        } else {
            std::optional<R> result;
            runSync([&] { result.emplace(block()); }, barrier);
            return std::move(*result);
        }
    }

    std::shared_ptr<QueueCore> core_;
};

using DispatchQueuePtr = std::shared_ptr<DispatchQueue>;

}  // namespace platform::dispatch
