#include "platform/dispatch/DispatchQueue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/BlockingScope.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Executor.h"
#include "platform/dispatch/HeldFrames.h"
#include "platform/dispatch/LazyDeque.h"
#include "platform/dispatch/TimerService.h"
#include "platform/dispatch/TurnLoans.h"

namespace platform::dispatch {
namespace {

// The queues whose jobs the calling thread is running, innermost last. An entry without a queue
// begins a runAsJob() block: the entries before it are the caller's, which the block is apart from.
// A runAsJob() block does not hold its queue's turn (other jobs of the queue may run meanwhile); a
// job, or a sync's block, does.
struct Running {
    const QueueCore* core;
    bool holdsTurn;
    bool alone;  // a serial queue's turn, or a barrier's; not a concurrent queue's reader
};
thread_local std::vector<Running> runningQueues;

struct RunningScope {
    RunningScope(const QueueCore* core, bool alone) { runningQueues.push_back({core, true, alone}); }
    ~RunningScope() { runningQueues.pop_back(); }
};

// Whether the calling thread runs a job of the queue in its current job context (not around a
// runAsJob() block).
bool isRunning(const QueueCore* core) {
    for (auto it = runningQueues.rbegin(); it != runningQueues.rend() && it->core; ++it) {
        if (it->core == core) return true;
    }
    return false;
}

// Whether the calling thread runs a job of the queue around the runAsJob() block it is in: a wait
// for that job would never end.
bool isRunningAround(const QueueCore* core) {
    auto it = runningQueues.rbegin();
    while (it != runningQueues.rend() && it->core) ++it;
    return std::any_of(it, runningQueues.rend(), [core](const Running& r) { return r.core == core; });
}

// Whether the calling thread holds the queue's turn, in its current job context or around it.
bool holdsTurn(const QueueCore* core) {
    return std::any_of(runningQueues.begin(), runningQueues.end(),
                       [core](const Running& r) { return r.core == core && r.holdsTurn; });
}

// For a runAsJob() block: the caller's queues, main-thread status and held frames apart, the queue
// current, and the block counted as a job while it runs.
class ApartScope {
public:
    explicit ApartScope(const QueueCore* core) {
        detail::workStarted();
        detail::ownWorkBegan();
        runningQueues.push_back({nullptr, false, false});
        runningQueues.push_back({core, false, false});
    }
    ~ApartScope() {
        runningQueues.pop_back();
        runningQueues.pop_back();
        detail::ownWorkEnded();
        detail::workFinished();
    }
    ApartScope(const ApartScope&) = delete;
    ApartScope& operator=(const ApartScope&) = delete;

private:
    detail::MainThreadHidden mainHidden_;
    ApartFrameScope frames_;
};

// A counted job (workStarted()) that the calling thread runs, while it lasts: a wait for idle on
// this thread does not wait for it.
struct OwnWork {
    OwnWork() { detail::ownWorkBegan(); }
    ~OwnWork() { detail::ownWorkEnded(); }
    OwnWork(const OwnWork&) = delete;
    OwnWork& operator=(const OwnWork&) = delete;
};

struct SyncWaiter {
    std::atomic<bool> go{false};
};

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Executor posts decided under a queue's lock, handed to the executor once that lock is released:
// a post may start a thread or print the pool's warning, neither of which belongs under the lock.
// Declared before the lock guard, so it runs them after the guard's release. Holds one post inline;
// a concurrent queue that starts several readers at once spills the rest into a vector.
class PendingPosts {
public:
    explicit PendingPosts(detail::Executor& executor) : executor_(executor) {}
    ~PendingPosts() {
        if (first_) executor_.post(std::move(first_));
        for (auto& task : more_) executor_.post(std::move(task));
    }
    PendingPosts(const PendingPosts&) = delete;
    PendingPosts& operator=(const PendingPosts&) = delete;

    void add(std::function<void()> task) {
        if (!first_) {
            first_ = std::move(task);
        } else {
            more_.push_back(std::move(task));
        }
    }

private:
    detail::Executor& executor_;
    std::function<void()> first_;
    std::vector<std::function<void()>> more_;
};

// The work the calling thread runs for threads that may wait for it (TurnLoans::Runner), innermost
// last.
thread_local std::vector<const TurnLoans*> runningFor;

// Guards every TurnLoans' entries and the syncs onto the main queue that watch them. Taken only by
// a thread that waits for another's work, and by a sync that would wait while its thread runs such
// work: a lock for the whole process costs nothing on the usual paths. Taken after a queue's lock
// and after the idle count's, never before them.
std::mutex& loansMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

// The work the calling thread runs that others may wait for: what it runs for waiting threads
// (runningFor) and the owners it holds alone (HeldFrames.h), in its current job and around it.
bool runsForOthers() {
    if (!runningFor.empty()) return true;
    for (const HeldFrame* f = heldFrames; f; f = f->outer) {
        if (f->hold & kHoldsAlone) return true;
    }
    return false;
}

std::vector<const TurnLoans*> callingThreadRunsFor() {
    std::vector<const TurnLoans*> work = runningFor;
    for (const HeldFrame* f = heldFrames; f; f = f->outer) {
        if (f->hold & kHoldsAlone) work.push_back(static_cast<const TurnLoans*>(f->owner));
    }
    return work;
}

// A sync onto the main queue by a thread that others may wait for: woken when a wait begins, to see
// whether the main thread now waits for it.
struct MainSync {
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;    // the main thread runs the block
    bool cancelled = false;  // the caller gave up before it did
    bool done = false;
    std::uint64_t wakes = 0;
    std::exception_ptr error;
};
std::vector<std::shared_ptr<MainSync>>& mainSyncs() {  // loansMutex() held
    static auto* syncs = new std::vector<std::shared_ptr<MainSync>>();
    return *syncs;
}

}  // namespace

struct TurnLoans::Loan::Entry {
    // Held by the waiting thread, which keeps them alive; whether it holds each alone.
    std::vector<std::pair<const QueueCore*, bool>> turns;
    std::vector<const TurnLoans*> runsFor;  // work the waiting thread itself runs for others
    long jobs = 0;            // the counted jobs the waiting thread runs
    bool mainThread = false;  // the waiting thread is the main thread
    bool (*stillWaiting)(const void*);
    const void* context;
    Entry* next = nullptr;
    bool linked = false;
};

// The shared state of one queue. Jobs hold it strongly, so it outlives its DispatchQueue handle
// until its queued jobs have run.
class QueueCore : public std::enable_shared_from_this<QueueCore> {
public:
    QueueCore(std::string label, bool concurrent, detail::Executor& executor)
        : label_(std::move(label)), concurrent_(concurrent), executor_(executor) {}

    const std::string& label() const { return label_; }
    bool concurrent() const { return concurrent_; }

    void enqueue(std::function<void()> job, bool barrier) {
        detail::workStarted();
        PendingPosts posts(executor_);
        std::unique_lock lock(mutex_);
        items_.push_back(Item{std::move(job), barrier && concurrent_, nullptr});
        if (concurrent_) {
            pump(posts);
        } else if (owner_ == Owner::none) {
            schedule(posts);
        }
    }

    void runSync(const std::function<void()>& block, bool barrier) {
        if (isRunning(this)) {
            throw DispatchDeadlockError("sync onto queue \"" + label_ +
                                        "\" from a job running on that same queue would wait forever");
        }
        if (!executor_.allowsStealing()) {
            if (detail::Executor::onMainThreadItself()) {
                // Only inside a runAsJob() block: the main thread waits for itself.
                throw DispatchDeadlockError("sync onto queue \"" + label_ +
                                            "\" from its own thread, apart from its job, would wait forever");
            }
            runOnOwnThread(block);
            return;
        }
        const bool runningAround = isRunningAround(this);
        if (runningAround && !concurrent_) {
            throw DispatchDeadlockError("sync onto queue \"" + label_ +
                                        "\" from a thread running a job of that same queue would wait forever");
        }
        if (concurrent_ ? !enterConcurrent(barrier, runningAround) : !enterSerial()) {
            // The turn's holder waits for this thread's work: the block runs in its stead.
            RunningScope scope(this, !concurrent_ || barrier);
            block();
            return;
        }
        try {
            RunningScope scope(this, !concurrent_ || barrier);
            block();
        } catch (...) {
            concurrent_ ? completeConcurrent(barrier) : releaseSerial();
            throw;
        }
        concurrent_ ? completeConcurrent(barrier) : releaseSerial();
    }

    // How a thread that waits for work the calling thread runs, or for work that a thread waiting so
    // for the calling thread runs, and so on (TurnLoans), holds this queue's turn: not at all, as a
    // concurrent queue's reader, or alone.
    enum class Lent { none, shared, alone };
    Lent lentToCallingThread() const {
        if (!runsForOthers()) return Lent::none;
        const auto work = callingThreadRunsFor();
        Lent found = Lent::none;
        std::lock_guard lock(loansMutex());
        waitersFor(work, [&](const TurnLoans::Loan::Entry& entry) {
            for (const auto& [core, alone] : entry.turns) {
                if (core != this) continue;
                found = alone ? Lent::alone : Lent::shared;
                if (alone) return true;
            }
            return false;
        });
        return found;
    }

    // Whether the main thread waits, through loans, for work the calling thread runs.
    static bool mainThreadWaitsForCallingThread() {
        if (!runsForOthers()) return false;
        const auto work = callingThreadRunsFor();
        std::lock_guard lock(loansMutex());
        return waitersFor(work, [](const TurnLoans::Loan::Entry& entry) { return entry.mainThread; });
    }

    static long jobsWaitingForCallingThread() {
        if (!runsForOthers()) return 0;
        const auto work = callingThreadRunsFor();
        long jobs = 0;
        std::lock_guard lock(loansMutex());
        waitersFor(work, [&](const TurnLoans::Loan::Entry& entry) {
            jobs += entry.jobs;
            return false;
        });
        return jobs;
    }

    static void lend(TurnLoans& loans, TurnLoans::Loan::Entry* entry) {
        for (const auto& r : runningQueues) {
            if (r.core && r.holdsTurn) entry->turns.emplace_back(r.core, r.alone);
        }
        entry->runsFor = callingThreadRunsFor();
        entry->jobs = detail::ownWorkCount();
        // The main thread runs nothing outside its jobs.
        entry->mainThread = (entry->jobs > 0 || !entry->turns.empty()) && detail::Executor::onMainThreadItself();
        // A thread that holds no turn and runs nothing is waited for by nobody: its wait lends nothing.
        if (entry->turns.empty() && entry->runsFor.empty() && entry->jobs == 0) return;
        // A sync that already waits for one of the turns now lent, here or further down a chain of
        // waits this one joins, goes on at once: it is woken to look again.
        std::vector<std::shared_ptr<const QueueCore>> wake;
        std::vector<std::shared_ptr<MainSync>> mainWaiters;
        {
            std::lock_guard lock(loansMutex());
            entry->next = loans.entries_;
            loans.entries_ = entry;
            entry->linked = true;
            const auto addTurns = [&](const TurnLoans::Loan::Entry& e) {
                for (const auto& turn : e.turns) {
                    if (auto core = turn.first->weak_from_this().lock()) wake.push_back(std::move(core));
                }
                return false;
            };
            addTurns(*entry);
            waitersFor(entry->runsFor, addTurns);
            mainWaiters = mainSyncs();
        }
        for (const auto& core : wake) {
            auto* held = const_cast<QueueCore*>(core.get());
            std::lock_guard lock(held->mutex_);
            held->wakeParked();
        }
        for (const auto& sync : mainWaiters) {
            std::lock_guard lock(sync->mutex);
            ++sync->wakes;
            sync->cv.notify_all();
        }
        detail::idleWaitersRecheck();
    }

    static void endLoan(TurnLoans& loans, TurnLoans::Loan::Entry* entry) {
        if (!entry->linked) return;
        std::lock_guard lock(loansMutex());
        for (auto** link = &loans.entries_; *link; link = &(*link)->next) {
            if (*link == entry) {
                *link = entry->next;
                return;
            }
        }
    }

    // Whether the thread that `entry` waits for, the one running `loans`' work, itself waits
    // through loans for work the waiting thread runs: neither wait would ever end.
    static bool closesCycle(const TurnLoans& loans, const TurnLoans::Loan::Entry& entry) {
        if (!entry.linked || entry.runsFor.empty()) return false;
        if (std::find(entry.runsFor.begin(), entry.runsFor.end(), &loans) != entry.runsFor.end()) return true;
        std::lock_guard lock(loansMutex());
        return waitersFor(entry.runsFor, [&](const TurnLoans::Loan::Entry& e) {
            return &e != &entry && std::find(e.runsFor.begin(), e.runsFor.end(), &loans) != e.runsFor.end();
        });
    }

private:
    enum class Owner { none, scheduled, running };

    // loansMutex() held. Calls visit(entry) for every wait still on that waits for the work in
    // `work`, or for work that such a waiting thread runs, and so on, to any depth; each wait once.
    // Stops at the first visit that returns true, and returns whether one did.
    template <class Visit>
    static bool waitersFor(const std::vector<const TurnLoans*>& work, Visit&& visit) {
        std::vector<const TurnLoans*> pending = work;
        std::vector<const TurnLoans*> seen;
        while (!pending.empty()) {
            const TurnLoans* loans = pending.back();
            pending.pop_back();
            if (std::find(seen.begin(), seen.end(), loans) != seen.end()) continue;
            seen.push_back(loans);
            for (const auto* entry = loans->entries_; entry; entry = entry->next) {
                if (!entry->stillWaiting(entry->context)) continue;
                if (visit(*entry)) return true;
                pending.insert(pending.end(), entry->runsFor.begin(), entry->runsFor.end());
            }
        }
        return false;
    }

    struct Item {
        std::function<void()> job;
        bool barrier;
        SyncWaiter* waiter;  // a thread blocked in sync(), waiting for its turn
    };

    struct Started {
        std::function<void()> job;
        bool barrier;
        std::atomic<bool> taken{false};
    };

    static void runJob(const std::function<void()>& job, const std::string& label) {
        try {
            job();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "dispatch: a job on queue \"%s\" threw: %s\n", label.c_str(), e.what());
        } catch (...) {
            std::fprintf(stderr, "dispatch: a job on queue \"%s\" threw a non-standard exception\n", label.c_str());
        }
    }

    // A turn usually comes within microseconds (the jobs ahead are short state reads and writes):
    // spin briefly before parking on the condition variable.
    void spinForTurn(std::unique_lock<std::mutex>& lock, SyncWaiter& me) {
        lock.unlock();
        for (int i = 0; i < 2000 && !me.go.load(std::memory_order_acquire); ++i) cpuRelax();
        lock.lock();
    }

    // Waits for the thread that has the turn, which may itself wait for a pool worker: the pool
    // stands in for a worker parked here. The scope begins with the lock released, since it may start
    // a thread or warn; a wake-up that comes meanwhile is not lost (wakeups_). Returns with the lock
    // held; the caller checks again what it waits for.
    void park(std::unique_lock<std::mutex>& lock) {
        const auto seen = wakeups_;
        ++parked_;
        lock.unlock();
        {
            BlockingScope blocking;
            lock.lock();
            cv_.wait(lock, [&] { return wakeups_ != seen; });
        }
        --parked_;
    }

    void wakeParked() {  // mutex_ held
        if (parked_ > 0) {
            ++wakeups_;
            cv_.notify_all();
        }
    }

    // The main queue's sync: the block runs on the main thread, the caller waits. A caller that runs
    // work the main thread waits for through loans (a queued write's callback while the main thread
    // reads the container) would wait forever: the sync fails instead, before the main thread has
    // begun the block, whether the main thread began its wait before the sync or during it.
    void runOnOwnThread(const std::function<void()>& block) {
        auto sync = std::make_shared<MainSync>();
        const bool watched = runsForOthers();
        struct Watch {
            const std::shared_ptr<MainSync>& sync;
            bool on;
            explicit Watch(const std::shared_ptr<MainSync>& s, bool watched) : sync(s), on(watched) {
                if (!on) return;
                std::lock_guard lock(loansMutex());
                mainSyncs().push_back(sync);
            }
            ~Watch() {
                if (!on) return;
                std::lock_guard lock(loansMutex());
                std::erase(mainSyncs(), sync);
            }
        } watch(sync, watched);
        enqueue(
            [sync, &block] {
                {
                    std::lock_guard lock(sync->mutex);
                    if (sync->cancelled) return;  // the caller has left: `block` is gone
                    sync->started = true;
                }
                try {
                    block();
                } catch (...) {
                    sync->error = std::current_exception();
                }
                std::lock_guard lock(sync->mutex);
                sync->done = true;
                sync->cv.notify_all();
            },
            false);
        BlockingScope blocking;  // the main thread's job may wait for a pool worker
        std::unique_lock lock(sync->mutex);
        while (!sync->done) {
            if (!watched || sync->started) {
                sync->cv.wait(lock, [&] { return sync->done; });
                break;
            }
            const auto seen = sync->wakes;
            lock.unlock();
            const bool deadlocked = mainThreadWaitsForCallingThread();
            lock.lock();
            if (deadlocked && !sync->started) {
                sync->cancelled = true;
                throw DispatchDeadlockError("sync onto the main queue from work that the main thread waits for would "
                                            "wait forever");
            }
            sync->cv.wait(lock, [&] { return sync->done || sync->started || sync->wakes != seen; });
        }
        if (sync->error) std::rethrow_exception(sync->error);
    }

    // ---- serial queues -------------------------------------------------------------------------

    // Posted once the lock is released: a sync waiter may take the drain over before the post, and
    // the posted job then finds a newer generation and does nothing.
    void schedule(PendingPosts& posts) {  // mutex_ held; owner_ was none or running
        owner_ = Owner::scheduled;
        const auto generation = ++generation_;
        posts.add([self = shared_from_this(), generation] { self->drainFromExecutor(generation); });
        wakeParked();  // sync waiters may take the drain over
    }

    void drainFromExecutor(std::uint64_t generation) {
        PendingPosts posts(executor_);
        std::unique_lock lock(mutex_);
        if (owner_ != Owner::scheduled || generation != generation_) return;  // taken over by a sync
        owner_ = Owner::running;
        drain(lock, nullptr, &posts);
    }

    // Runs jobs while this thread owns the queue. Returns true when `me` reached the front and this
    // thread keeps ownership for its sync block; false when ownership ended or passed on. A worker's
    // drain (no `me`) yields after a budget of jobs, rescheduling through `posts`.
    bool drain(std::unique_lock<std::mutex>& lock, SyncWaiter* me, PendingPosts* posts) {
        int budget = 64;  // a busy queue yields its worker now and then
        for (;;) {
            if (items_.empty()) {
                owner_ = Owner::none;
                return false;
            }
            Item& front = items_.front();
            if (front.waiter) {
                SyncWaiter* waiter = front.waiter;
                items_.pop_front();
                waiter->go.store(true, std::memory_order_release);
                if (waiter == me) return true;
                wakeParked();  // ownership passes to that waiter
                return false;
            }
            if (!me && --budget == 0) {
                schedule(*posts);
                return false;
            }
            auto job = std::move(front.job);
            items_.pop_front();
            lock.unlock();
            {
                RunningScope scope(this, true);
                ApartFrameScope frames;  // a job a sync takes over is met as a worker would meet it
                OwnWork own;
                runJob(job, label_);
            }
            job = nullptr;
            detail::workFinished();
            lock.lock();
        }
    }

    // Returns true with the turn taken, false when the turn's holder has lent it to this thread
    // (lentToCallingThread()): the sync goes on without it.
    bool enterSerial() {
        std::unique_lock lock(mutex_);
        if (owner_ == Owner::none && items_.empty()) {
            owner_ = Owner::running;
            return true;
        }
        SyncWaiter me;
        items_.push_back(Item{{}, false, &me});
        bool spun = false;
        while (!me.go) {
            if (owner_ == Owner::running && lentToCallingThread() != Lent::none) {
                items_.eraseIf([&](const Item& item) { return item.waiter == &me; });
                return false;
            }
            if (owner_ == Owner::scheduled || owner_ == Owner::none) {
                // The earlier jobs still wait for a worker: run them here instead.
                owner_ = Owner::running;
                ++generation_;
                drain(lock, &me, nullptr);
            } else if (!spun) {
                spinForTurn(lock, me);
                spun = true;
            } else {
                park(lock);
            }
        }
        return true;
    }

    void releaseSerial() {
        PendingPosts posts(executor_);
        std::unique_lock lock(mutex_);
        owner_ = Owner::none;
        if (items_.empty()) return;
        if (items_.front().waiter) {
            owner_ = Owner::running;
            items_.front().waiter->go.store(true, std::memory_order_release);
            items_.pop_front();
            wakeParked();
        } else {
            schedule(posts);
        }
    }

    // ---- concurrent queues ---------------------------------------------------------------------

    void pump(PendingPosts& posts) {  // mutex_ held
        while (!items_.empty()) {
            Item& front = items_.front();
            if (front.barrier) {
                if (activeReaders_ > 0 || barrierActive_) return;
                barrierActive_ = true;
                start(std::move(front), posts);
                items_.pop_front();
                return;
            }
            if (barrierActive_) return;
            ++activeReaders_;
            start(std::move(front), posts);
            items_.pop_front();
        }
    }

    void start(Item&& item, PendingPosts& posts) {  // mutex_ held
        if (item.waiter) {
            item.waiter->go.store(true, std::memory_order_release);
            wakeParked();
            return;
        }
        auto started = std::make_shared<Started>();
        started->job = std::move(item.job);
        started->barrier = item.barrier;
        started_.push_back(started);
        posts.add([self = shared_from_this(), started] {
            if (!started->taken.exchange(true)) self->runStarted(*started);
        });
        wakeParked();  // sync waiters may run it themselves
    }

    void runStarted(Started& started) {
        {
            RunningScope scope(this, started.barrier);
            ApartFrameScope frames;  // as in drain()
            OwnWork own;
            runJob(started.job, label_);
        }
        started.job = nullptr;
        detail::workFinished();
        completeConcurrent(started.barrier);
    }

    void completeConcurrent(bool barrier) {
        PendingPosts posts(executor_);
        std::unique_lock lock(mutex_);
        if (barrier) {
            barrierActive_ = false;
        } else {
            --activeReaders_;
        }
        started_.eraseIf([](const auto& s) { return s->taken.load(); });
        pump(posts);
    }

    // `mustStartNow`: the calling thread runs a job of this queue around this sync, so a turn that
    // does not come at once would wait for that job: fail instead. Returns true with the turn taken,
    // false when a thread holding the queue waits for the calling thread's work (TurnLoans) and the
    // sync goes on without the turn: a read, or any sync when that thread holds the queue alone (a
    // barrier). A barrier that would wait for such a reader fails: it cannot run alone meanwhile.
    bool enterConcurrent(bool barrier, bool mustStartNow) {
        SyncWaiter me;
        {
            PendingPosts posts(executor_);  // what pump() starts goes to the pool before this waits
            std::lock_guard lock(mutex_);
            items_.push_back(Item{{}, barrier, &me});
            pump(posts);
            if (mustStartNow && !me.go.load(std::memory_order_acquire)) {
                items_.eraseIf([&](const Item& item) { return item.waiter == &me; });
                pump(posts);  // what queued behind this sync may start now
                throw DispatchDeadlockError("sync onto queue \"" + label_ +
                                            "\" from a thread running a job of that same queue would wait for it forever");
            }
        }
        PendingPosts posts(executor_);
        std::unique_lock lock(mutex_);
        bool spun = false;
        while (!me.go) {
            if (const Lent lent = lentToCallingThread(); lent != Lent::none) {
                items_.eraseIf([&](const Item& item) { return item.waiter == &me; });
                pump(posts);  // what queued behind this sync may start now
                if (!barrier || lent == Lent::alone) return false;
                throw DispatchDeadlockError("barrier sync onto concurrent queue \"" + label_ +
                                            "\" whose reader waits for the calling thread would wait forever");
            }
            std::shared_ptr<Started> steal;
            while (!started_.empty()) {
                auto candidate = std::move(started_.front());
                started_.pop_front();
                if (!candidate->taken.exchange(true)) {
                    steal = std::move(candidate);
                    break;
                }
            }
            if (steal) {
                lock.unlock();
                runStarted(*steal);
                lock.lock();
            } else if (!spun) {
                spinForTurn(lock, me);
                spun = true;
            } else {
                park(lock);
            }
        }
        return true;
    }

    std::string label_;
    bool concurrent_;
    detail::Executor& executor_;

    std::mutex mutex_;
    std::condition_variable cv_;
    LazyDeque<Item> items_;  // allocates on the first job: most queues of a large room never get one
    int parked_ = 0;             // sync callers blocked on cv_
    std::uint64_t wakeups_ = 0;  // wakeParked() calls made while one was parked
    // serial
    Owner owner_ = Owner::none;
    std::uint64_t generation_ = 0;
    // concurrent
    int activeReaders_ = 0;
    bool barrierActive_ = false;
    LazyDeque<std::shared_ptr<Started>> started_;  // handed to the pool, perhaps not yet begun
};

DispatchQueue::DispatchQueue(std::shared_ptr<QueueCore> core) : core_(std::move(core)) {}

DispatchQueue::~DispatchQueue() = default;

std::shared_ptr<DispatchQueue> DispatchQueue::serial(std::string label) {
    return std::shared_ptr<DispatchQueue>(
        new DispatchQueue(std::make_shared<QueueCore>(std::move(label), false, detail::Executor::pool())));
}

std::shared_ptr<DispatchQueue> DispatchQueue::concurrent(std::string label) {
    return std::shared_ptr<DispatchQueue>(
        new DispatchQueue(std::make_shared<QueueCore>(std::move(label), true, detail::Executor::pool())));
}

const std::shared_ptr<DispatchQueue>& DispatchQueue::main() {
    static auto* queue = new std::shared_ptr<DispatchQueue>(new DispatchQueue(
        std::make_shared<QueueCore>("main", false, detail::Executor::mainThread())));
    return *queue;
}

const std::shared_ptr<DispatchQueue>& DispatchQueue::global() {
    static auto* queue = new std::shared_ptr<DispatchQueue>(concurrent("global"));
    return *queue;
}

const std::string& DispatchQueue::label() const { return core_->label(); }

bool DispatchQueue::isConcurrent() const { return core_->concurrent(); }

void DispatchQueue::async(std::function<void()> job) { core_->enqueue(std::move(job), false); }

void DispatchQueue::async(const std::shared_ptr<DispatchWorkItem>& item) {
    core_->enqueue([item] { item->perform(); }, false);
}

void DispatchQueue::asyncBarrier(std::function<void()> job) { core_->enqueue(std::move(job), true); }

void DispatchQueue::asyncAfter(double seconds, std::function<void()> job) {
    TimerService::shared().schedule(Clock::now() + std::max(0.0, seconds),
                                    [self = shared_from_this(), job = std::move(job)]() mutable {
                                        self->async(std::move(job));
                                    });
}

std::uint64_t DispatchQueue::cancellableAfter(double seconds, std::function<void()> job) {
    return TimerService::shared().schedule(Clock::now() + std::max(0.0, seconds),
                                           [self = shared_from_this(), job = std::move(job)]() mutable {
                                               self->async(std::move(job));
                                           });
}

void DispatchQueue::cancelAfter(std::uint64_t id) { TimerService::shared().cancel(id); }

void DispatchQueue::asyncAfter(double seconds, const std::shared_ptr<DispatchWorkItem>& item) {
    asyncAfter(seconds, [item] { item->perform(); });
}

void DispatchQueue::runSync(const std::function<void()>& block, bool barrier) {
    auto core = core_;  // the handle may be released by another thread while this call finishes
    core->runSync(block, barrier);
}

void DispatchQueue::runAsJobImpl(const std::function<void()>& block) {
    if (this == main().get()) {
        throw std::logic_error("runAsJob() is not for the main queue");
    }
    // The block may release this queue's last handle: the queue stays what the thread runs until
    // the block ends, and no queue made meanwhile can take its place.
    const auto core = core_;
    ApartScope scope(core.get());
    block();
}

bool DispatchQueue::isCurrent() const {
    if (this == main().get()) return isMainThread();
    return isRunning(core_.get());
}

bool DispatchQueue::isHeldByCallingThread() const {
    if (this == main().get()) return detail::Executor::onMainThreadItself();
    return holdsTurn(core_.get());
}

bool DispatchQueue::isMainThread() { return detail::Executor::onMainThread(); }

namespace detail {
long jobsWaitingForCallingThread() { return QueueCore::jobsWaitingForCallingThread(); }
bool mayBeWaitedFor() { return runsForOthers(); }
}  // namespace detail

TurnLoans::Loan::Loan(TurnLoans& loans, bool (*stillWaiting)(const void*), const void* context)
    : loans_(loans), entry_(std::make_unique<Entry>(Entry{{}, {}, 0, false, stillWaiting, context, nullptr, false})) {
    QueueCore::lend(loans_, entry_.get());
}

TurnLoans::Loan::~Loan() { QueueCore::endLoan(loans_, entry_.get()); }

bool TurnLoans::Loan::closesCycle() const { return QueueCore::closesCycle(loans_, *entry_); }

TurnLoans::Runner::Runner(const TurnLoans& loans) { runningFor.push_back(&loans); }

TurnLoans::Runner::~Runner() { runningFor.pop_back(); }

}  // namespace platform::dispatch
