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
    // Whether the calling thread is the main thread, and not inside a block run apart from its jobs
    // (MainThreadHidden).
    static bool onMainThread();
    // Whether the calling thread is the main thread, hidden or not.
    static bool onMainThreadItself();
    // The executor whose worker the calling thread is, when that executor stands in for blocked
    // workers (the pool); null on any other thread.
    static Executor* standingIn();
};

// While it lasts, onMainThread() is false on the calling thread: for a block the main thread runs as
// a job of another queue, apart from its own job.
class MainThreadHidden {
public:
    MainThreadHidden();
    ~MainThreadHidden();
    MainThreadHidden(const MainThreadHidden&) = delete;
    MainThreadHidden& operator=(const MainThreadHidden&) = delete;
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
// The calling thread begins / ends running one of the counted jobs: its own wait for idle does not
// wait for the jobs it is running.
void ownWorkBegan();
void ownWorkEnded();
// The counted jobs the calling thread is running.
long ownWorkCount();
// The counted jobs of threads that wait, through turn loans (TurnLoans.h), for work the calling
// thread runs: they cannot end while it waits either.
long jobsWaitingForCallingThread();
// Whether the calling thread runs work that other threads may wait for through turn loans.
bool mayBeWaitedFor();
// A wait for the calling thread began: the waits for idle count again what they leave out.
void idleWaitersRecheck();

}  // namespace platform::dispatch::detail
