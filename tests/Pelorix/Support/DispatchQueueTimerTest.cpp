#include "Pelorix/Support/DispatchQueueTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "platform/dispatch/Clock.h"

using namespace pelorix::sdk;
using platform::dispatch::DispatchQueue;
using platform::dispatch::ScopedManualClock;

namespace {

struct TimerTest : ::testing::Test {
    ScopedManualClock clock;
    std::shared_ptr<DispatchQueue> q = DispatchQueue::serial("test.timer");
    std::atomic<int> fired{0};
    std::shared_ptr<DispatchQueueTimer> timer = std::make_shared<DispatchQueueTimer>(1.0, q);
    void SetUp() override {
        timer->setHandler([this] { fired++; });
    }
};

}  // namespace

TEST_F(TimerTest, FiresEveryIntervalOnlyWhileResumed) {
    EXPECT_EQ(timer->state(), DispatchQueueTimer::State::suspended);
    clock.advance(0.5);
    timer->resume();
    timer->resume();  // idempotent
    clock.advance(0.5);
    EXPECT_EQ(fired.load(), 1);
    clock.advance(2.0);
    EXPECT_EQ(fired.load(), 3);
    timer->suspend();
    timer->suspend();
    EXPECT_EQ(timer->state(), DispatchQueueTimer::State::suspended);
    clock.advance(3.0);
    EXPECT_EQ(fired.load(), 3);
    timer->resume();  // missed firings give one prompt firing, then the period goes on
    DispatchQueue::waitUntilIdle();
    EXPECT_EQ(fired.load(), 4);
    clock.advance(1.0);
    EXPECT_EQ(fired.load(), 5);
}

TEST_F(TimerTest, RestartGivesAFullIntervalFromNowAndLeavesItResumed) {
    timer->resume();
    clock.advance(0.9);
    timer->restart();
    clock.advance(0.9);
    EXPECT_EQ(fired.load(), 0);
    clock.advance(0.1);
    EXPECT_EQ(fired.load(), 1);

    timer->suspend();
    timer->restart();
    EXPECT_EQ(timer->state(), DispatchQueueTimer::State::resumed);
    clock.advance(1.0);
    EXPECT_EQ(fired.load(), 2);
}

TEST_F(TimerTest, NewHandlerTakesEffectAtTheNextFiringAndNoneDoesNothing) {
    timer->resume();
    clock.advance(1.0);
    std::atomic<int> other{0};
    timer->setHandler([&] { other++; });
    clock.advance(1.0);
    timer->setHandler(nullptr);
    clock.advance(1.0);
    EXPECT_EQ(fired.load(), 1);
    EXPECT_EQ(other.load(), 1);
}

TEST_F(TimerTest, DroppingTheTimerEndsItsFiringsWhetherSuspendedOrNot) {
    auto suspended = std::make_shared<DispatchQueueTimer>(1.0, q);
    suspended->setHandler([this] { fired += 100; });
    suspended.reset();  // dropping a suspended timer is safe
    timer->resume();
    // A firing that is already queued when the timer goes does nothing.
    std::promise<void> gate;
    auto gateFuture = gate.get_future().share();
    q->async([gateFuture] { gateFuture.wait(); });
    clock.advance(1.0, false);  // queues a firing behind the gate
    timer.reset();
    gate.set_value();
    clock.advance(3.0);
    EXPECT_EQ(fired.load(), 0);
}
