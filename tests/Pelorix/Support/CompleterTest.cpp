/*
 * Checks how a Completer settles the promises it hands out: by a value already stored, by a later
 * set(), by reset(), or by each waiter's own time limit. The fixture puts a manual clock in place,
 * so limits there run out only when a test advances it. The last tests cover the form without a
 * value, the joining of several promises, and the cost of the log line written on fulfilment.
 */
#include "Pelorix/Support/Completer.h"

#include <gtest/gtest.h>

#include "platform/dispatch/Clock.h"
#include "support/LogCapture.h"

// A value whose log text counts how often it is built.
struct Described {
    int n = 0;
};
static int describedTexts = 0;
// Has to stand before the first use of Completer<Described>, or the general template would already
// have been chosen.
template <>
struct pelorix::sdk::CompleterValueText<Described> {
    static std::string text(const Described& v) {
        ++describedTexts;
        return "described " + std::to_string(v.n);
    }
};

using namespace pelorix::sdk;
using platform::dispatch::DispatchQueue;
using platform::dispatch::ScopedManualClock;

namespace {

// Turns the outcome into text, so a test can compare the error's kind and message in one step; a
// promise that succeeds gives "fulfilled" and so never matches an expected error.
std::string failureOf(const Promise<int>& p) {
    try {
        p.wait(5);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "fulfilled";
}

struct CompleterTest : ::testing::Test {
    // Declared first so that it is in place before the queue and the completer are made, and goes
    // only after them.
    ScopedManualClock clock;
    std::shared_ptr<DispatchQueue> q = DispatchQueue::serial("test.completer");
    Completer<int> completer;
    // Gives a function that makes the error, which is the form wait() takes. The text is captured
    // by value because the function outlives this call.
    static auto err(std::string text) {
        return [text] { return TrackError::timedOut(text); };
    }
};

}  // namespace

TEST_F(CompleterTest, ValueSetBeforeTheWaitIsGivenAtOnceEvenWithNoTime) {
    completer.set(5);
    auto p = completer.wait(q, 0, err("late"));
    EXPECT_TRUE(p.isFulfilled());
    EXPECT_EQ(p.wait(1), 5);
}

TEST_F(CompleterTest, WaitFailsWithTheCallersErrorWhenTimeRunsOut) {
    auto p = completer.wait(q, 10, err("no value"));
    // 9.9 of the 10 seconds leave the promise pending; the last 0.1 reaches the limit exactly, and
    // that is enough to fail it.
    clock.advance(9.9);
    EXPECT_TRUE(p.isPending());
    clock.advance(0.1);
    EXPECT_EQ(failureOf(p), "TrackError.timedOut no value");
    // A value that comes later is stored; the expired waiter stays failed; a new wait gets it at once.
    completer.set(3);
    EXPECT_EQ(failureOf(p), "TrackError.timedOut no value");
    EXPECT_EQ(completer.wait(q, 0, err("x")).wait(1), 3);
}

TEST_F(CompleterTest, EveryWaiterIsAnsweredByTheValueAndALimitFailsOnlyItsOwnWaiter) {
    auto shortLimit = completer.wait(q, 1, err("short"));
    auto first = completer.wait(q, 5, err("first"));
    auto second = completer.wait(q, 5, err("second"));
    // Uses up the 1 second limit and leaves the other two waiters 4 seconds each. isWaiting()
    // stays true as long as one waiter is left.
    clock.advance(1);
    EXPECT_EQ(failureOf(shortLimit), "TrackError.timedOut short");
    EXPECT_TRUE(first.isPending());
    EXPECT_TRUE(completer.isWaiting());
    completer.set(8);
    EXPECT_EQ(first.wait(1), 8);
    EXPECT_EQ(second.wait(1), 8);
    EXPECT_FALSE(completer.isWaiting());
}

TEST_F(CompleterTest, ResetFailsEveryWaiter) {
    auto first = completer.wait(q, 10, err("first"));
    auto second = completer.wait(q, 10, err("second"));
    completer.reset();
    // The error is the completer's own, not the one the caller gave, which is kept for running out
    // of time.
    EXPECT_EQ(failureOf(first), "InternalError.state resetting pending promise");
    EXPECT_EQ(failureOf(second), "InternalError.state resetting pending promise");
}

TEST_F(CompleterTest, AbsentValueClearsAStoredValueButLeavesAWaiterWaiting) {
    auto p = completer.wait(q, 10, err("x"));
    // An absent value settles nobody: the waiter keeps its place and its limit, and the 4 set
    // later still reaches it.
    completer.set(std::nullopt);
    clock.advance(1);
    EXPECT_TRUE(p.isPending());
    completer.set(4);
    EXPECT_EQ(p.wait(1), 4);

    completer.set(std::nullopt);  // clears the stored 4
    auto next = completer.wait(q, 1, err("pending again"));
    // Had the stored 4 survived, this wait would have been fulfilled at once.
    EXPECT_TRUE(next.isPending());
    clock.advance(1);
    EXPECT_EQ(failureOf(next), "TrackError.timedOut pending again");
}

TEST_F(CompleterTest, ResetFailsTheWaiterPromptlyWithItsOwnError) {
    auto p = completer.wait(q, 10, err("timeout"));
    completer.reset();
    EXPECT_EQ(failureOf(p), "InternalError.state resetting pending promise");
    EXPECT_FALSE(completer.value().has_value());
}

TEST(CompleterVoid, CarriesTheEventAlone) {
    auto q = DispatchQueue::serial("test.completer.void");
    Completer<void> connected;
    auto p = connected.wait(q, 5, [] { return TransportError::timedOut(); });
    connected.set();
    EXPECT_NO_THROW(p.wait(5));
}

TEST(PromiseHelpers, AllOfVoidPromises) {
    auto q = DispatchQueue::serial("test.all");
    // An empty list has nothing to wait for and is fulfilled, not left pending.
    EXPECT_NO_THROW(all(q, {}).wait(5));
    Promise<void> ok = Promise<void>::fulfilled();
    Promise<void> bad = Promise<void>::rejected(EngineError::state("broken"));
    try {
        all(q, {ok, bad}).wait(5);
        // Without this the test would pass silently if the failure of one promise were lost. The
        // catch below also shows that the error keeps its type.
        FAIL() << "expected a failure";
    } catch (const EngineError& e) {
        EXPECT_EQ(std::string(e.what()), "EngineError.state broken");
    }
}

// The fulfil line names the value in its text form, which can be costly (a whole schema message):
// it is built only when debug records are written.
TEST(CompleterLog, ValueTextIsBuiltOnlyWhenTheFulfilLineIsWritten) {
    struct Case {
        platform::logging::Level level;
        int texts;
    };
    for (const auto& c : {Case{platform::logging::Level::info, 0}, Case{platform::logging::Level::debug, 1},
                          Case{platform::logging::Level::trace, 1}}) {
        SCOPED_TRACE(std::string(platform::logging::levelName(c.level)));
        pelorix::testing::LogCapture logs(c.level);
        // The counter is shared by all the cases, so each starts it from zero.
        describedTexts = 0;
        Completer<Described> completer;
        completer.set(Described{7});
        // At info the text is never built; at debug and trace it is built once, for the one line
        // written.
        EXPECT_EQ(describedTexts, c.texts);
        EXPECT_EQ(logs.count("[publish] fulfill described 7"), static_cast<size_t>(c.texts));
        // The value is stored whatever the log level; the fallback of 0 would show a lost one.
        EXPECT_EQ(completer.value().value_or(Described{}).n, 7);
    }
}
