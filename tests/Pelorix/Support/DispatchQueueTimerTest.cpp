#include "Pelorix/Support/DispatchQueueTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/TimerService.h"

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

// Timers that are made and never resumed (one per publication of a room) put nothing on the timer
// service: they neither wake its thread nor take its lock every interval. The first resume still
// keeps the first deadline one interval after the timer was made, and one made long before its
// first resume fires promptly once, then every interval from there.
TEST_F(TimerTest, ATimerNeverResumedSchedulesNothingAndItsFirstResumeKeepsTheDeadline) {
    using platform::dispatch::TimerService;
    const auto before = TimerService::shared().nextDeadline();
    std::vector<std::shared_ptr<DispatchQueueTimer>> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(std::make_shared<DispatchQueueTimer>(1e-3, q));
        idle.back()->setHandler([this] { fired += 100; });
        idle.back()->suspend();
    }
    EXPECT_EQ(TimerService::shared().nextDeadline(), before);
    clock.advance(5.0);
    EXPECT_EQ(fired.load(), 0);
    idle.clear();

    auto late = std::make_shared<DispatchQueueTimer>(1.0, q);
    std::atomic<int> lateFired{0};
    late->setHandler([&] { lateFired++; });
    clock.advance(2.5);
    late->resume();  // its first deadline has passed: one prompt firing
    clock.advance(0);
    EXPECT_EQ(lateFired.load(), 1);
    clock.advance(0.9);
    EXPECT_EQ(lateFired.load(), 1);
    clock.advance(0.1);
    EXPECT_EQ(lateFired.load(), 2);
    late.reset();
}
