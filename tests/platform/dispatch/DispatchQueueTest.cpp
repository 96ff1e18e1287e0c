#include "platform/dispatch/DispatchQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/BlockingScope.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchSourceTimer.h"
#include "platform/dispatch/Executor.h"
#include "Pelorix/Support/StateSync.h"

using namespace platform::dispatch;
using namespace std::chrono_literals;

namespace {

// Waits (bounded) until `done` holds.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::yield();
    }
    return done();
}

}  // namespace

TEST(DispatchQueue, SerialQueueRunsJobsOneAtATimeInOrder) {
    auto q = DispatchQueue::serial("test.serial");
    std::vector<int> seen;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 500; ++i) {
        q->async([&, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            seen.push_back(i);
            running.fetch_sub(1);
        });
    }
    q->sync([] {});
    ASSERT_EQ(seen.size(), 500u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_FALSE(overlapped);
}

TEST(DispatchQueue, SyncRunsOnCallerAfterEarlierJobsAndReturnsValue) {
    auto q = DispatchQueue::serial("test.sync");
    std::atomic<int> counter{0};
    for (int i = 0; i < 50; ++i) q->async([&] { counter++; });
    auto caller = std::this_thread::get_id();
    auto [count, thread] = q->sync([&] { return std::make_pair(counter.load(), std::this_thread::get_id()); });
    EXPECT_EQ(count, 50);
    EXPECT_EQ(thread, caller);
}

TEST(DispatchQueue, SyncPassesTheBlocksExceptionAndTheQueueGoesOn) {
    for (auto q : {DispatchQueue::serial("test.throw"), DispatchQueue::concurrent("test.throw.c")}) {
        EXPECT_THROW(q->sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
        EXPECT_THROW(q->syncBarrier([] { throw std::runtime_error("boom"); }), std::runtime_error);
        EXPECT_EQ(q->sync([] { return 7; }), 7);
    }
}

TEST(DispatchQueue, ConcurrentQueueRunsReadsSideBySideAndBarriersAlone) {
    auto q = DispatchQueue::concurrent("test.concurrent");
    // Two jobs that can only finish together prove they run at the same time.
    std::latch both(2);
    auto a = std::async(std::launch::async, [&] { q->sync([&] { both.arrive_and_wait(); }); });
    auto b = std::async(std::launch::async, [&] { q->sync([&] { both.arrive_and_wait(); }); });
    ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(b.wait_for(5s), std::future_status::ready);

    std::atomic<int> readers{0};
    std::atomic<bool> barrierSawReader{false};
    std::vector<int> order;
    std::mutex orderMutex;
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 4; ++i) {
            q->async([&] {
                readers++;
                std::this_thread::yield();
                readers--;
            });
        }
        q->asyncBarrier([&, round] {
            if (readers.load() != 0) barrierSawReader = true;
            std::lock_guard lock(orderMutex);
            order.push_back(round);
        });
    }
    q->syncBarrier([] {});
    EXPECT_FALSE(barrierSawReader);
    EXPECT_EQ(order.size(), 20u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST(DispatchQueue, SyncOntoTheQueueRunningTheCallerFailsAtOnce) {
    for (auto q : {DispatchQueue::serial("test.self"), DispatchQueue::concurrent("test.self.c")}) {
        std::promise<std::string> message;
        q->async([&] {
            try {
                q->sync([] {});
                message.set_value("no error");
            } catch (const DispatchDeadlockError& e) {
                message.set_value(e.what());
            }
        });
        auto f = message.get_future();
        ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
        EXPECT_NE(f.get().find(q->label()), std::string::npos);
    }
}

// A block run apart from the caller's job is a job of its own queue: the caller's queues are not
// current in it, nor is the main thread, and a sync that could only wait for the caller's job fails
// at once, while one that runs beside it goes on.
TEST(DispatchQueue, ABlockRunApartFromTheCallersJobIsAJobOfItsOwnQueue) {
    enum class Sync { none, serialCaller, globalReader, globalBarrier, main };
    struct Case {
        const char* name;
        std::shared_ptr<DispatchQueue> caller;
        Sync sync;
        bool refused;
    };
    const auto serialCaller = DispatchQueue::serial("test.caller");
    const std::vector<Case> cases{
        {"a serial queue's job", serialCaller, Sync::none, false},
        {"a serial queue's job syncing onto that queue", serialCaller, Sync::serialCaller, true},
        {"a global job syncing onto the global queue beside it", DispatchQueue::global(), Sync::globalReader, false},
        {"a global job syncing a barrier onto the global queue", DispatchQueue::global(), Sync::globalBarrier, true},
        {"a main-queue job", DispatchQueue::main(), Sync::none, false},
        {"a main-queue job syncing onto the main queue", DispatchQueue::main(), Sync::main, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto own = DispatchQueue::serial("test.own");
        struct Seen {
            bool callerCurrent = true, ownCurrent = false, mainThread = true, afterCallerCurrent = false;
            std::string outcome = "not run";
        };
        std::promise<Seen> seen;
        c.caller->async([&] {
            Seen s;
            own->runAsJob([&] {
                s.callerCurrent = c.caller->isCurrent();
                s.ownCurrent = own->isCurrent();
                s.mainThread = DispatchQueue::isMainThread();
                try {
                    switch (c.sync) {
                        case Sync::none: break;
                        case Sync::serialCaller: serialCaller->sync([] {}); break;
                        case Sync::globalReader: DispatchQueue::global()->sync([] {}); break;
                        case Sync::globalBarrier: DispatchQueue::global()->syncBarrier([] {}); break;
                        case Sync::main: DispatchQueue::main()->sync([] {}); break;
                    }
                    s.outcome = "ran";
                } catch (const DispatchDeadlockError&) {
                    s.outcome = "refused";
                }
            });
            s.afterCallerCurrent = c.caller->isCurrent();
            seen.set_value(s);
        });
        auto f = seen.get_future();
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "the block waits for its caller";
        const Seen s = f.get();
        EXPECT_FALSE(s.callerCurrent);
        EXPECT_TRUE(s.ownCurrent);
        EXPECT_FALSE(s.mainThread);
        EXPECT_TRUE(s.afterCallerCurrent) << "the caller's job is current again after the block";
        EXPECT_EQ(s.outcome, c.refused ? "refused" : "ran");
        // The queue that refused a sync is not stuck.
        c.caller->sync([] {});
    }

    // Nested, and through a throw: each block hides the one around it, a sync onto that one fails,
    // and whatever was current before a block is current again after it.
    const auto outer = DispatchQueue::serial("test.outer");
    const auto inner = DispatchQueue::serial("test.inner");
    struct Nested {
        bool outerCurrentInInner = true, innerCurrent = false, syncOntoOuterRefused = false, threw = false;
        bool outerCurrentAfter = false, callerCurrentAfter = false;
    };
    std::promise<Nested> nested;
    serialCaller->async([&] {
        Nested n;
        outer->runAsJob([&] {
            try {
                inner->runAsJob([&] {
                    n.outerCurrentInInner = outer->isCurrent();
                    n.innerCurrent = inner->isCurrent();
                    try {
                        outer->sync([] {});
                    } catch (const DispatchDeadlockError&) {
                        n.syncOntoOuterRefused = true;
                    }
                    throw std::runtime_error("the block failed");
                });
            } catch (const std::runtime_error&) {
                n.threw = true;
            }
            n.outerCurrentAfter = outer->isCurrent();
        });
        n.callerCurrentAfter = serialCaller->isCurrent();
        nested.set_value(n);
    });
    auto f = nested.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    const Nested n = f.get();
    EXPECT_FALSE(n.outerCurrentInInner);
    EXPECT_TRUE(n.innerCurrent);
    EXPECT_TRUE(n.syncOntoOuterRefused);
    EXPECT_TRUE(n.threw) << "the block's exception passes on";
    EXPECT_TRUE(n.outerCurrentAfter);
    EXPECT_TRUE(n.callerCurrentAfter);
}

// A block run apart from the caller's job counts as a job for the wait for idle while it runs, on
// a host thread, inside a job, nested in another such block, and through a throw; once it has ended
// the queues are idle again.
TEST(DispatchQueue, ABlockRunApartCountsAsAJobForTheWaitForIdleWhileItRuns) {
    enum class Where { hostThread, nested, throws, insideAJob };
    struct Case {
        const char* name;
        Where where;
    };
    const std::vector<Case> cases{
        {"on a host thread", Where::hostThread},
        {"nested in another block run apart", Where::nested},
        {"a block that throws", Where::throws},
        {"inside a job of another queue", Where::insideAJob},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(DispatchQueue::waitUntilIdle()) << "work of an earlier case still runs";
        const auto own = DispatchQueue::serial("test.own");
        const auto outer = DispatchQueue::serial("test.outer");
        std::latch inside(1), release(1);
        std::promise<std::string> outcome;
        auto block = [&] {
            inside.count_down();
            release.wait();
            if (c.where == Where::throws) throw std::runtime_error("the block failed");
        };
        auto run = [&] {
            try {
                if (c.where == Where::nested) {
                    outer->runAsJob([&] { own->runAsJob(block); });
                } else {
                    own->runAsJob(block);
                }
                outcome.set_value("returned");
            } catch (const std::runtime_error& e) {
                outcome.set_value(e.what());
            }
        };
        std::thread host;
        if (c.where == Where::insideAJob) {
            outer->async(run);
        } else {
            host = std::thread(run);
        }
        inside.wait();
        EXPECT_FALSE(DispatchQueue::waitUntilIdle(0.2)) << "idle while the block runs";
        release.count_down();
        auto f = outcome.get_future();
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(f.get(), c.where == Where::throws ? "the block failed" : "returned");
        if (host.joinable()) host.join();
        EXPECT_TRUE(DispatchQueue::waitUntilIdle()) << "the ended block still counts";
    }
}

// The wait for idle leaves out the jobs the waiting thread runs itself, which cannot end while it
// waits: called inside a block run apart, inside a queued job, nested in both, and after a block that
// threw, it returns at once once the other queues are idle, and still waits for a job running on
// another thread. A manual clock advanced from such a job steps on without waiting for it.
TEST(DispatchQueue, TheWaitForIdleLeavesOutTheCallersOwnJobs) {
    enum class Where { blockRunApart, queuedJob, blockInAQueuedJob, afterABlockThatThrew, clockInAQueuedJob };
    struct Case {
        const char* name;
        Where where;
    };
    const std::vector<Case> cases{
        {"inside a block run apart", Where::blockRunApart},
        {"inside a queued job", Where::queuedJob},
        {"inside a block run apart in a queued job", Where::blockInAQueuedJob},
        {"inside a queued job, after a block run apart that threw", Where::afterABlockThatThrew},
        {"a manual clock advanced inside a queued job", Where::clockInAQueuedJob},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(DispatchQueue::waitUntilIdle()) << "work of an earlier case still runs";
        std::optional<ScopedManualClock> clock;
        if (c.where == Where::clockInAQueuedJob) clock.emplace();
        const auto own = DispatchQueue::serial("test.own");
        const auto other = DispatchQueue::serial("test.other");
        std::latch otherRuns(1), releaseOther(1);
        other->async([&] {
            otherRuns.count_down();
            releaseOther.wait();
        });
        otherRuns.wait();
        struct Seen {
            bool whileOtherRuns = true, onceOtherEnded = false;
            double seconds = -1;
            int fired = 0;
        };
        std::promise<Seen> seen;
        const auto body = [&] {
            Seen s;
            s.whileOtherRuns = DispatchQueue::waitUntilIdle(0.2);
            releaseOther.count_down();
            const auto start = std::chrono::steady_clock::now();
            if (c.where == Where::clockInAQueuedJob) {
                std::atomic<int> fired{0};
                for (int i = 1; i <= 3; ++i) other->asyncAfter(i, [&fired] { ++fired; });
                clock->advance(3);
                s.fired = fired.load();
                s.onceOtherEnded = true;
            } else {
                s.onceOtherEnded = DispatchQueue::waitUntilIdle(5);
            }
            s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            seen.set_value(s);
        };
        std::thread host;
        switch (c.where) {
            case Where::blockRunApart: host = std::thread([&] { own->runAsJob(body); }); break;
            case Where::queuedJob:
            case Where::clockInAQueuedJob: own->async(body); break;
            case Where::blockInAQueuedJob:
                own->async([&] { DispatchQueue::serial("test.apart")->runAsJob(body); });
                break;
            case Where::afterABlockThatThrew:
                own->async([&] {
                    try {
                        DispatchQueue::serial("test.apart")->runAsJob([] { throw std::runtime_error("failed"); });
                    } catch (const std::runtime_error&) {
                    }
                    body();
                });
                break;
        }
        auto f = seen.get_future();
        ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
        const Seen s = f.get();
        if (host.joinable()) host.join();
        EXPECT_FALSE(s.whileOtherRuns) << "idle while a job of another thread runs";
        EXPECT_TRUE(s.onceOtherEnded) << "the wait waited for the caller's own job";
        EXPECT_LT(s.seconds, 4.0) << "the wait waited for the caller's own job";
        if (c.where == Where::clockInAQueuedJob) {
            EXPECT_EQ(s.fired, 3);
        }
        EXPECT_TRUE(DispatchQueue::waitUntilIdle());
    }
}

// A block run apart may release the last handle of its own queue: the thread runs that queue until
// the block ends, and a queue made inside the block (which may take the released one's memory) is
// a queue of its own that the block may sync onto.
TEST(DispatchQueue, AQueueReleasedInsideItsOwnBlockIsNotTakenForANewOne) {
    int refused = 0, current = 0;
    std::string firstRefusal;
    for (int round = 0; round < 1000; ++round) {
        auto queue = DispatchQueue::serial("test.released");
        queue->runAsJob([&] {
            queue.reset();
            const auto fresh = DispatchQueue::serial("test.fresh");
            if (fresh->isCurrent()) ++current;
            try {
                fresh->sync([] {});
            } catch (const DispatchDeadlockError& e) {
                if (refused++ == 0) firstRefusal = e.what();
            }
        });
    }
    EXPECT_EQ(refused, 0) << firstRefusal;
    EXPECT_EQ(current, 0) << "a new queue is current in the block of a released one";
}

// A queue is held by the calling thread while it runs the queue's job or a sync's block on it, also
// around a block run apart; a block run apart holds its own queue's turn by itself no more than
// another thread does.
TEST(DispatchQueue, AQueueIsHeldByTheThreadRunningItsJobAlsoAroundABlockRunApart) {
    const auto q = DispatchQueue::serial("test.held");
    const auto other = DispatchQueue::serial("test.other");
    struct Seen {
        bool current = false, held = false;
    };
    const auto look = [&] { return Seen{q->isCurrent(), q->isHeldByCallingThread()}; };
    struct Case {
        const char* name;
        std::function<Seen()> where;
        bool current, held;
    };
    const std::vector<Case> cases{
        {"a host thread", look, false, false},
        {"a job of the queue", [&] { return q->sync([&] { return look(); }); }, true, true},
        {"another queue's sync inside the queue's sync",
         [&] { return q->sync([&] { return other->sync([&] { return look(); }); }); }, true, true},
        {"a block run apart inside the queue's sync",
         [&] {
             return q->sync([&] {
                 Seen s;
                 other->runAsJob([&] { s = look(); });
                 return s;
             });
         },
         false, true},
        {"a block run apart nested twice inside the queue's sync",
         [&] {
             return q->sync([&] {
                 Seen s;
                 other->runAsJob([&] { DispatchQueue::serial("test.third")->runAsJob([&] { s = look(); }); });
                 return s;
             });
         },
         false, true},
        {"the queue's own block run apart",
         [&] {
             Seen s;
             q->runAsJob([&] { s = look(); });
             return s;
         },
         true, false},
        {"another queue's job", [&] { return other->sync([&] { return look(); }); }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<Seen> seen;
        std::thread host([&] { seen.set_value(c.where()); });
        host.join();
        const Seen s = seen.get_future().get();
        EXPECT_EQ(s.current, c.current);
        EXPECT_EQ(s.held, c.held);
    }
    // A sync after a block run apart that threw: nothing is held any more.
    try {
        q->sync([&] { other->runAsJob([] { throw std::runtime_error("the block failed"); }); });
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(q->isHeldByCallingThread());

    // The main queue: held on the main thread, also in a block that hides the main thread.
    struct MainSeen {
        bool held = false, heldApart = false, mainApart = true;
    };
    auto mainSeen = DispatchQueue::main()->sync([&] {
        MainSeen m;
        m.held = DispatchQueue::main()->isHeldByCallingThread();
        other->runAsJob([&] {
            m.heldApart = DispatchQueue::main()->isHeldByCallingThread();
            m.mainApart = DispatchQueue::isMainThread();
        });
        return m;
    });
    EXPECT_TRUE(mainSeen.held);
    EXPECT_TRUE(mainSeen.heldApart);
    EXPECT_FALSE(mainSeen.mainApart);
    EXPECT_FALSE(DispatchQueue::main()->isHeldByCallingThread());
}

TEST(DispatchQueue, NestedSyncsNeverNeedAFreeWorker) {
    // Occupy every worker of the pool with a job that syncs onto `target` while `target` has an
    // earlier job still waiting for a worker: the sync callers must run it themselves.
    const unsigned workers = std::max(4u, std::thread::hardware_concurrency());
    auto target = DispatchQueue::serial("test.target");
    auto state = DispatchQueue::concurrent("test.state");
    std::latch arrived(workers + 1);
    std::latch release(1);
    std::atomic<bool> earlierRan{false};
    std::atomic<int> syncsSawEarlier{0};
    std::vector<std::shared_ptr<DispatchQueue>> queues;
    for (unsigned i = 0; i < workers; ++i) {
        queues.push_back(DispatchQueue::serial("test.blocker"));
        queues.back()->async([&] {
            arrived.arrive_and_wait();
            release.wait();
            target->sync([&] {
                state->syncBarrier([] {});
                if (earlierRan) syncsSawEarlier++;
            });
        });
    }
    arrived.arrive_and_wait();
    target->async([&] { earlierRan = true; });
    state->asyncBarrier([] {});
    release.count_down();
    EXPECT_TRUE(eventually([&] { return syncsSawEarlier.load() == static_cast<int>(workers); }, 10s));
    for (auto& q : queues) q->sync([] {});
}

namespace {

// A flag set once, with a bounded wait for it.
struct Flag {
    std::mutex mutex;
    std::condition_variable cv;
    bool set = false;
    void raise() {
        std::lock_guard lock(mutex);
        set = true;
        cv.notify_all();
    }
    bool waitFor(std::chrono::seconds limit = 10s) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return set; });
    }
};

}  // namespace

// Every worker of the pool waits, in one of the waits a worker may make on another thread's
// progress, for a job queued behind them: the pool starts a stand-in worker for that job, so the
// waits end. (A sync cannot run a job of another queue itself; without stand-ins these wait forever.)
TEST(DispatchQueue, WorkersWaitingOnOtherThreadsGetAStandInForTheJobsQueuedBehindThem) {
    struct Case {
        const char* name;
        // Makes some other thread hold what the workers will wait for, until `jobRan`; returns the
        // wait each worker makes.
        std::function<std::function<void()>(Flag& jobRan, std::atomic<int>& timedOut)> hold;
    };
    const auto turn = DispatchQueue::serial("test.turn");
    std::future<void> host;
    const std::vector<Case> cases{
        {"a blocking scope",
         [](Flag& jobRan, std::atomic<int>& timedOut) -> std::function<void()> {
             return [&] {
                 BlockingScope blocking;
                 if (!jobRan.waitFor()) timedOut++;
             };
         }},
        {"a serial queue's sync behind a host thread",
         [&](Flag& jobRan, std::atomic<int>& timedOut) -> std::function<void()> {
             auto holding = std::make_shared<std::promise<void>>();
             auto held = holding->get_future();
             host = std::async(std::launch::async, [&, holding] {
                 turn->sync([&] {
                     holding->set_value();
                     if (!jobRan.waitFor()) timedOut++;
                 });
             });
             held.wait();
             return [&] { turn->sync([] {}); };
         }},
        {"the main queue's sync behind the main thread",
         [](Flag& jobRan, std::atomic<int>& timedOut) -> std::function<void()> {
             auto holding = std::make_shared<std::promise<void>>();
             auto held = holding->get_future();
             DispatchQueue::main()->async([&, holding] {
                 holding->set_value();
                 if (!jobRan.waitFor()) timedOut++;
             });
             held.wait();
             return [] { DispatchQueue::main()->sync([] {}); };
         }},
    };
    const unsigned workers = std::max(4u, std::thread::hardware_concurrency());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Flag jobRan;
        std::atomic<int> timedOut{0};
        const auto wait = c.hold(jobRan, timedOut);
        std::latch arrived(workers + 1), release(1), finished(workers);
        std::vector<std::shared_ptr<DispatchQueue>> queues;
        for (unsigned i = 0; i < workers; ++i) {
            queues.push_back(DispatchQueue::serial("test.waiter"));
            queues.back()->async([&] {
                arrived.arrive_and_wait();
                release.wait();
                wait();
                finished.count_down();
            });
        }
        arrived.arrive_and_wait();  // every worker holds a waiter
        DispatchQueue::serial("test.job")->async([&] { jobRan.raise(); });
        release.count_down();
        finished.wait();
        EXPECT_EQ(timedOut.load(), 0) << "the job found no worker while every worker waited";
        if (host.valid()) host.get();
        DispatchQueue::main()->sync([] {});
    }
}

// Three times as many pool jobs as the pool may have threads park in a sync behind a thread held
// busy: the pool starts stand-ins up to its ceiling and no further, the jobs beyond it wait for a
// worker to free, and all of them complete once the holder lets go. No sync's block runs while the
// holder is inside its own. The holder's wait outlasts every wait of the test by far: were it to end
// on its own before the check, the syncs behind it would rightly complete early (the pool's growth
// to its ceiling, one stand-in after another, is slow under a sanitizer on a loaded machine).
TEST(DispatchQueue, ParkedSyncsGrowThePoolOnlyToItsCeiling) {
    // Runs inside what it holds: `inside` is true from before `holding` is met until it lets go.
    struct Holder {
        Flag release;
        std::atomic<bool> inside{false};
        std::atomic<bool> ranOut{false};
        void hold(std::promise<void>& holding) {
            inside = true;
            holding.set_value();
            if (!release.waitFor(300s)) ranOut = true;
            inside = false;
        }
    };
    struct Case {
        const char* name;
        // Makes another thread hold what the jobs will sync onto, until the holder's release; returns
        // the sync, whose block counts in `overlapped` whether it ran while the holder was inside.
        std::function<std::function<void()>(Holder& holder, std::atomic<int>& overlapped)> hold;
    };
    const auto busy = DispatchQueue::serial("test.busy");
    std::future<void> host;
    const std::vector<Case> cases{
        {"a serial queue held by a host thread",
         [&](Holder& holder, std::atomic<int>& overlapped) -> std::function<void()> {
             auto holding = std::make_shared<std::promise<void>>();
             auto held = holding->get_future();
             host = std::async(std::launch::async, [&, holding] {
                 busy->sync([&] { holder.hold(*holding); });
             });
             held.wait();
             return [&] {
                 busy->sync([&] {
                     if (holder.inside) overlapped++;
                 });
             };
         }},
        {"the main queue while the main thread is busy",
         [](Holder& holder, std::atomic<int>& overlapped) -> std::function<void()> {
             auto holding = std::make_shared<std::promise<void>>();
             auto held = holding->get_future();
             DispatchQueue::main()->async([&, holding] { holder.hold(*holding); });
             held.wait();
             return [&] {
                 DispatchQueue::main()->sync([&] {
                     if (holder.inside) overlapped++;
                 });
             };
         }},
    };
    const unsigned ceiling = detail::poolThreads().ceiling;
    ASSERT_GT(ceiling, std::max(4u, std::thread::hardware_concurrency()));
    const int jobs = static_cast<int>(3 * ceiling);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Holder holder;
        std::atomic<int> overlapped{0};
        const auto sync = c.hold(holder, overlapped);
        std::atomic<int> started{0}, completed{0};
        std::vector<std::shared_ptr<DispatchQueue>> queues;
        for (int i = 0; i < jobs; ++i) {
            queues.push_back(DispatchQueue::serial("test.parked"));
            queues.back()->async([&] {
                started++;
                sync();
                completed++;
            });
        }
        // Every thread the pool may have runs a parked job.
        EXPECT_TRUE(eventually([&] { return started.load() >= static_cast<int>(ceiling); }, 60s))
            << started.load() << " of " << ceiling << " jobs started";
        EXPECT_EQ(completed.load(), 0);
        EXPECT_TRUE(holder.inside) << "the holder's wait ran out before the check";
        holder.release.raise();
        EXPECT_TRUE(eventually([&] { return completed.load() == jobs; }, 60s))
            << completed.load() << " of " << jobs << " jobs completed";
        if (host.valid()) host.get();
        for (auto& q : queues) q->sync([] {});
        DispatchQueue::main()->sync([] {});
        EXPECT_EQ(overlapped.load(), 0) << "syncs ran their blocks while the holder was inside its own";
        EXPECT_FALSE(holder.ranOut);
        EXPECT_LE(detail::poolThreads().peak, ceiling);
    }
}

// The same ceiling, with every thread of the pool waiting for the queued writes of a state
// container, directly or behind a holder that does: the writes' drain would need a free pool thread
// that never comes, so each waiter runs a drain that has not started. Every job completes, and
// every read sees its write.
TEST(DispatchQueue, WaitsForQueuedStateWritesCompleteAtThePoolsCeiling) {
    struct Value {
        int v = 0;
    };
    using State = pelorix::sdk::StateSync<Value>;
    const unsigned ceiling = detail::poolThreads().ceiling;
    struct Case {
        const char* name;
        // Starts the pool jobs; returns how many there are. `completed` counts the jobs that saw
        // what they waited for.
        std::function<int(std::vector<std::shared_ptr<DispatchQueue>>& queues, std::atomic<int>& completed)> start;
    };
    std::vector<std::unique_ptr<State>> containers;
    std::atomic<int> started{0};
    // `held` runs a job that, once `parked` pool jobs sync onto `held`, reads a container with a write
    // queued.
    const auto holdAndPark = [&](std::shared_ptr<DispatchQueue> held, int parked, auto& queues, auto& completed) {
        containers.push_back(std::make_unique<State>(Value{}));
        held->async([&, parked] {
            eventually([&] { return started.load() >= parked; }, 10s);
            containers.back()->mutateAsync([](Value& s) { s.v = 7; });
            if (containers.back()->get(&Value::v) == 7) completed++;
        });
        for (int i = 0; i < parked; ++i) {
            queues.push_back(DispatchQueue::serial("test.parked"));
            queues.back()->async([&, held] {
                started++;
                held->sync([] {});
                completed++;
            });
        }
        queues.push_back(std::move(held));
        return parked + 1;
    };
    const std::vector<Case> cases{
        {"each job queues a write to its own container and reads it",
         [&](auto& queues, auto& completed) {
             const int jobs = static_cast<int>(3 * ceiling);
             for (int i = 0; i < jobs; ++i) containers.push_back(std::make_unique<State>(Value{}));
             for (int i = 0; i < jobs; ++i) {
                 queues.push_back(DispatchQueue::serial("test.own"));
                 queues.back()->async([&, i] {
                     containers[i]->mutateAsync([i](Value& s) { s.v = i + 1; });
                     if (containers[i]->get(&Value::v) == i + 1) completed++;
                 });
             }
             return jobs;
         }},
        {"the jobs sync onto a serial queue whose running job reads a container with a write queued",
         [&](auto& queues, auto& completed) {
             // With the holder's own thread, the parked jobs take every thread of the pool.
             return holdAndPark(DispatchQueue::serial("test.holder"), static_cast<int>(ceiling) - 1, queues, completed);
         }},
        {"the same, with the main queue as the holder",
         [&](auto& queues, auto& completed) {
             return holdAndPark(DispatchQueue::main(), static_cast<int>(ceiling), queues, completed);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        started = 0;
        std::atomic<int> completed{0};
        std::vector<std::shared_ptr<DispatchQueue>> queues;
        const int jobs = c.start(queues, completed);
        EXPECT_TRUE(eventually([&] { return completed.load() == jobs; }, 20s))
            << completed.load() << " of " << jobs << " jobs completed";
        ASSERT_EQ(completed.load(), jobs) << "jobs still wait: the rest of the test cannot clean up";
        for (auto& q : queues) q->sync([] {});
        DispatchQueue::main()->sync([] {});
        containers.clear();
        EXPECT_LE(detail::poolThreads().peak, ceiling);
    }
}

TEST(DispatchQueue, MainQueueRunsOnTheMainThread) {
    EXPECT_FALSE(DispatchQueue::isMainThread());
    auto onMain = DispatchQueue::main()->sync([] { return DispatchQueue::isMainThread(); });
    EXPECT_TRUE(onMain);
    std::promise<bool> current;
    DispatchQueue::main()->async([&] { current.set_value(DispatchQueue::main()->isCurrent()); });
    EXPECT_TRUE(current.get_future().get());
    EXPECT_FALSE(DispatchQueue::main()->isCurrent());
}

TEST(DispatchQueue, CancelledWorkItemDoesNotRun) {
    auto q = DispatchQueue::serial("test.items");
    std::atomic<int> ran{0};
    auto gate = std::make_shared<std::promise<void>>();
    auto gateFuture = gate->get_future().share();
    q->async([gateFuture] { gateFuture.wait(); });
    auto kept = std::make_shared<DispatchWorkItem>([&] { ran += 1; });
    auto cancelled = std::make_shared<DispatchWorkItem>([&] { ran += 10; });
    q->async(kept);
    q->async(cancelled);
    cancelled->cancel();
    gate->set_value();
    q->sync([] {});
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(cancelled->isCancelled());
}

TEST(DispatchQueue, AsyncAfterFiresAtItsDeadlineOnTheManualClock) {
    ScopedManualClock clock;
    auto q = DispatchQueue::serial("test.after");
    std::vector<std::string> fired;  // touched on q only
    q->asyncAfter(2.0, [&] { fired.push_back("2s"); });
    q->asyncAfter(0.5, [&] { fired.push_back("0.5s"); });
    auto item = std::make_shared<DispatchWorkItem>([&] { fired.push_back("cancelled"); });
    q->asyncAfter(1.0, item);
    item->cancel();

    clock.advance(0.4);
    EXPECT_TRUE(q->sync([&] { return fired.empty(); }));
    clock.advance(0.1);
    EXPECT_EQ(q->sync([&] { return fired; }), std::vector<std::string>{"0.5s"});
    clock.advance(1.49);
    EXPECT_EQ(q->sync([&] { return fired.size(); }), 1u);
    clock.advance(0.01);
    EXPECT_EQ(q->sync([&] { return fired; }), (std::vector<std::string>{"0.5s", "2s"}));
}

TEST(DispatchQueue, ManualClockRunsWorkScheduledByAFiringWithinTheSameAdvance) {
    ScopedManualClock clock;
    auto q = DispatchQueue::serial("test.chain");
    std::vector<double> times;
    q->asyncAfter(1.0, [&] {
        times.push_back(Clock::now());
        q->asyncAfter(1.0, [&] { times.push_back(Clock::now()); });
    });
    double start = Clock::now();
    clock.advance(5.0);
    auto seen = q->sync([&] { return times; });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_DOUBLE_EQ(seen[0] - start, 1.0);
    EXPECT_DOUBLE_EQ(seen[1] - start, 2.0);
    EXPECT_DOUBLE_EQ(Clock::now() - start, 5.0);
}

TEST(DispatchSourceTimer, MergesFiringsMissedWhileSuspendedIntoOne) {
    ScopedManualClock clock;
    auto q = DispatchQueue::serial("test.source");
    std::atomic<int> fired{0};
    auto timer = DispatchSourceTimer::make(q);
    timer->setEventHandler([&] { fired++; });
    timer->schedule(1.0, 1.0);
    clock.advance(3.5);  // made suspended: nothing fires
    EXPECT_EQ(fired.load(), 0);
    timer->resume();  // the missed deadlines give one prompt firing
    DispatchQueue::waitUntilIdle();
    EXPECT_EQ(fired.load(), 1);
    clock.advance(0.5);  // next deadline on the original grid: 4.0
    EXPECT_EQ(fired.load(), 2);
    timer->cancel();
    clock.advance(3.0);
    EXPECT_EQ(fired.load(), 2);
}
