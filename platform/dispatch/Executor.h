#pragma once

#include <functional>

namespace platform::dispatch::detail {

// Where queue work runs: the shared worker pool, or the dedicated main thread.
class Executor {
public:
    virtual ~Executor() = default;
    virtual void post(std::function<void()> task) = 0;
    // Whether a thread blocked in sync() may run this executor's queued jobs itself.
    virtual bool allowsStealing() const = 0;
    // A worker of this executor begins / ends a wait that may need another worker (BlockingScope).
    virtual void blockingBegan() {}
    virtual void blockingEnded() {}

    static Executor& pool();
    static Executor& mainThread();
    static bool onMainThread();
    // The executor whose worker the calling thread is, when that executor stands in for blocked
    // workers (the pool); null on any other thread.
    static Executor* standingIn();
};

// The pool's threads, for tests: live now, the most ever live at once, and the ceiling on them.
struct PoolThreads {
    unsigned live;
    unsigned peak;
    unsigned ceiling;
};
PoolThreads poolThreads();

// Counts jobs that are queued or running on any queue, so tests can wait for quiet.
void workStarted();
void workFinished();

}  // namespace platform::dispatch::detail
