#include "platform/promises/Promise.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/dispatch/Clock.h"

using namespace platform::promises;
using platform::dispatch::DispatchQueue;
using platform::dispatch::ScopedManualClock;

namespace {

std::string failureText(const std::exception_ptr& e) { return describe(e); }

template <class T>
std::string failureOf(const Promise<T>& p) {
    try {
        p.wait(5);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "fulfilled";
}

}  // namespace

TEST(Promise, ChainsValuesAndPromisesOnTheNamedQueues) {
    auto q = DispatchQueue::serial("test.promise");
    auto p = Promise<int>::fulfilled(2)
                 .then(q, [q](int v) {
                     EXPECT_TRUE(q->isCurrent());
                     return v * 10;
                 })
                 .then([](int v) {
                     EXPECT_TRUE(DispatchQueue::isMainThread());
                     return Promise<std::string>::fulfilled(std::to_string(v));
                 })
                 .then(q, [](const std::string& s) { return s + "!"; });
    EXPECT_EQ(p.wait(5), "20!");
}

TEST(Promise, ContinuationNeverRunsInsideTheSettlingCall) {
    auto q = DispatchQueue::serial("test.settle");
    Promise<int> p;
    std::atomic<bool> insideFulfill{false};
    std::atomic<bool> ranInside{false};
    auto done = p.then(q, [&](int) { ranInside = insideFulfill.load(); });
    q->sync([&] {
        insideFulfill = true;
        p.fulfill(1);  // the continuation is queued on q behind this very job
        insideFulfill = false;
    });
    done.wait(5);
    EXPECT_FALSE(ranInside);
}

TEST(Promise, FirstSettlementWins) {
    Promise<int> p;
    EXPECT_TRUE(p.fulfill(1));
    EXPECT_FALSE(p.fulfill(2));
    EXPECT_FALSE(p.reject(std::runtime_error("late")));
    EXPECT_EQ(p.wait(1), 1);
}

TEST(Promise, FailureSkipsThenAndReachesRecoverCatchAndAlways) {
    auto q = DispatchQueue::serial("test.failure");
    std::atomic<bool> thenRan{false}, alwaysRan{false};
    std::string caught;
    auto failed = Promise<int>::rejected(std::runtime_error("no"));
    auto chained = failed.then(q, [&](int v) {
        thenRan = true;
        return v;
    });
    EXPECT_EQ(failureOf(chained), "no");
    EXPECT_FALSE(thenRan);

    chained.catchError(q, [&](std::exception_ptr e) { caught = failureText(e); }).wait(5);
    EXPECT_EQ(caught, "no");

    auto recovered = chained.recover(q, [](std::exception_ptr) { return 42; }).always(q, [&] { alwaysRan = true; });
    EXPECT_EQ(recovered.wait(5), 42);
    EXPECT_TRUE(alwaysRan);

    auto rethrown = chained.recover(q, [](std::exception_ptr) -> int { throw std::logic_error("still no"); });
    EXPECT_EQ(failureOf(rethrown), "still no");
}

TEST(Promise, TimeoutFailsWithARecognisableErrorOnlyWhenLate) {
    ScopedManualClock clock;
    auto q = DispatchQueue::serial("test.timeout");
    Promise<int> slow;
    auto limited = slow.timeout(q, 2.0);
    Promise<int> fast;
    auto fastLimited = fast.timeout(q, 2.0);
    fast.fulfill(5);
    clock.advance(1.9);
    EXPECT_TRUE(limited.isPending());
    clock.advance(0.1);
    ASSERT_TRUE(limited.isRejected());
    EXPECT_TRUE(isTimedOut(limited.error()));
    EXPECT_FALSE(isTimedOut(std::make_exception_ptr(std::runtime_error("other"))));
    EXPECT_EQ(fastLimited.wait(1), 5);
    slow.fulfill(1);  // too late: changes nothing
    EXPECT_TRUE(limited.isRejected());
}

// A limit that settles in time lets go of what it holds at once, whichever way it settled: a timer left
// pending would keep the result, the chain on it and the queue for the whole limit (an hour here).
TEST(Promise, TimeoutSettledInTimeReleasesItsResultAndQueueWithoutWaitingForTheLimit) {
    for (const bool fulfil : {true, false}) {
        SCOPED_TRACE(fulfil ? "fulfilled" : "rejected");
        auto q = DispatchQueue::serial("test.timeout.release");
        const std::weak_ptr<DispatchQueue> queueWatch = q;
        auto value = std::make_shared<int>(7);
        const std::weak_ptr<int> valueWatch = value;
        {
            Promise<std::shared_ptr<int>> source;
            auto limited = source.timeout(q, 3600.0);
            if (fulfil) {
                source.fulfill(std::move(value));
                EXPECT_EQ(*limited.wait(1), 7);
            } else {
                value.reset();
                source.reject(std::make_exception_ptr(std::runtime_error("refused")));
                EXPECT_EQ(failureOf(limited), "refused");
            }
        }
        q.reset();
        EXPECT_TRUE(valueWatch.expired());
        EXPECT_TRUE(queueWatch.expired());
    }
}

TEST(Promise, AllJoinsInOrderAndFailsWithTheFirstFailure) {
    auto q = DispatchQueue::serial("test.all");
    EXPECT_TRUE(all(q, std::vector<Promise<int>>{}).wait(5).empty());

    Promise<int> a, b;
    auto joined = all(q, std::vector<Promise<int>>{a, b});
    b.fulfill(2);
    EXPECT_TRUE(joined.isPending());
    a.fulfill(1);
    EXPECT_EQ(joined.wait(5), (std::vector<int>{1, 2}));

    Promise<void> ok, bad;
    auto failing = all(q, std::vector<Promise<void>>{ok, bad});
    bad.reject(std::runtime_error("member failed"));
    EXPECT_EQ(failureOf(failing), "member failed");
}

TEST(Promise, RetryWaitsBetweenAttemptsAndStopsAtTheLimit) {
    ScopedManualClock clock;
    auto q = DispatchQueue::serial("test.retry");
    std::atomic<int> attempts{0};
    auto eventuallyOk = retry(q, 3, 2.0, [&] {
        return ++attempts < 3 ? Promise<int>::rejected(std::runtime_error("again")) : Promise<int>::fulfilled(9);
    });
    clock.advance(0);
    EXPECT_EQ(attempts.load(), 1);
    clock.advance(1.9);
    EXPECT_EQ(attempts.load(), 1);
    clock.advance(0.1);
    EXPECT_EQ(attempts.load(), 2);
    clock.advance(2.0);
    EXPECT_EQ(eventuallyOk.wait(1), 9);

    std::atomic<int> runs{0};
    auto exhausted = retry(q, 2, 1.0, [&] {
        ++runs;
        return Promise<void>::rejected(std::runtime_error("run " + std::to_string(runs.load())));
    });
    clock.advance(5);
    EXPECT_EQ(failureOf(exhausted), "run 2");

    std::atomic<int> refused{0};
    auto notRetried = retry(
        q, 5, 1.0, [&] { ++refused; return Promise<void>::rejected(std::runtime_error("fatal")); },
        [](std::exception_ptr) { return false; });
    clock.advance(5);
    EXPECT_EQ(failureOf(notRetried), "fatal");
    EXPECT_EQ(refused.load(), 1);
}

namespace {

Promise<int> addLater(Promise<int> a, Promise<int> b) {
    int x = co_await a;
    int y = co_await b;
    co_return x + y;
}

Promise<void> failLater(Promise<int> a) {
    co_await a;
    throw std::runtime_error("after await");
}

}  // namespace

TEST(Promise, CoroutinesAwaitPromisesAndSettleTheirOwn) {
    Promise<int> a, b;
    auto sum = addLater(a, b);
    a.fulfill(1);
    EXPECT_TRUE(sum.isPending());
    b.fulfill(2);
    EXPECT_EQ(sum.wait(5), 3);

    EXPECT_EQ(failureOf(failLater(Promise<int>::fulfilled(0))), "after await");
    Promise<int> rejected = Promise<int>::rejected(std::runtime_error("awaited failure"));
    EXPECT_EQ(failureOf(addLater(rejected, Promise<int>::fulfilled(1))), "awaited failure");
}

// A promise nobody can settle any more is freed with everything its continuations hold: a pending
// promise must not keep itself alive through its own observers (a room captured by a continuation
// of a wait that never ends would otherwise never be freed).
TEST(Promise, APendingPromiseDroppedByEveryoneFreesItsContinuations) {
    auto q = DispatchQueue::serial("test.promise.free");
    using Attach = std::function<void(const Promise<int>&, std::shared_ptr<int>)>;
    const std::vector<std::pair<std::string, Attach>> cases = {
        {"then", [q](const Promise<int>& p, std::shared_ptr<int> held) { p.then(q, [held](int) {}); }},
        {"catchError", [q](const Promise<int>& p, std::shared_ptr<int> held) { p.catchError(q, [held](std::exception_ptr) {}); }},
        {"recover", [q](const Promise<int>& p, std::shared_ptr<int> held) { p.recover(q, [held](std::exception_ptr) { return 1; }); }},
        {"always", [q](const Promise<int>& p, std::shared_ptr<int> held) { p.always(q, [held] {}); }},
        {"pipe", [](const Promise<int>& p, std::shared_ptr<int> held) {
             Promise<int> target;
             target.then([held](int) {});
             p.pipe(target);
         }},
        {"all", [q](const Promise<int>& p, std::shared_ptr<int> held) {
             all(q, std::vector<Promise<int>>{p, Promise<int>()}).then(q, [held](const std::vector<int>&) {});
         }},
        {"observe", [](const Promise<int>& p, std::shared_ptr<int> held) { p.observe([held] {}); }},
    };
    for (const auto& [name, attach] : cases) {
        auto held = std::make_shared<int>(1);
        std::weak_ptr<int> watched = held;
        {
            Promise<int> pending;
            attach(pending, std::move(held));
        }
        EXPECT_TRUE(watched.expired()) << name;
    }
    // Settled before it is dropped, the chain still runs to its end.
    std::atomic<int> ran{0};
    {
        Promise<int> p;
        auto done = p.then(q, [&ran](int v) { ran = v; });
        p.fulfill(7);
        done.wait(5);
    }
    EXPECT_EQ(ran.load(), 7);
}
