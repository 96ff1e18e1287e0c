#include "platform/media/RealTimePacer.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using platform::media::RealTimePacer;
using Clock = RealTimePacer::Clock;
using std::chrono::milliseconds;

const Clock::time_point kStart = Clock::time_point() + std::chrono::hours(1);

// Periods taken back to back by a thread that wakes at `at`, as a device loop takes them.
int takeAll(RealTimePacer& pacer, Clock::time_point at) {
    int taken = 0;
    while (pacer.take(at)) ++taken;
    return taken;
}

TEST(RealTimePacer, NothingIsDueBeforeItsTimeAndEachPeriodOnceAtIt) {
    RealTimePacer pacer(milliseconds(10), milliseconds(50));
    pacer.restart(kStart);
    EXPECT_FALSE(pacer.take(kStart - milliseconds(1)));
    EXPECT_EQ(takeAll(pacer, kStart), 1);
    EXPECT_EQ(pacer.due(), kStart + milliseconds(10));
    EXPECT_EQ(takeAll(pacer, kStart + milliseconds(9)), 0);
    EXPECT_EQ(takeAll(pacer, kStart + milliseconds(10)), 1);
}

// A thread that wakes late delivers what it missed back to back while the delay stays within the
// slack; after a longer stall it delivers one period and goes on in real time from there.
TEST(RealTimePacer, MakesUpAShortDelayAndDropsWhatALongStallMissed) {
    struct Case {
        const char* name;
        milliseconds wake;  // after the first period's due time
        int taken;          // periods delivered at that wake
        milliseconds nextDue;
    };
    const Case cases[] = {
        {"on time", milliseconds(0), 1, milliseconds(10)},
        {"half a period late", milliseconds(5), 1, milliseconds(10)},
        {"three periods late", milliseconds(30), 4, milliseconds(40)},
        {"late by the slack", milliseconds(50), 6, milliseconds(60)},
        {"just beyond the slack", milliseconds(61), 1, milliseconds(71)},
        {"a stopped process, 15 s", milliseconds(15000), 1, milliseconds(15010)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RealTimePacer pacer(milliseconds(10), milliseconds(50));
        pacer.restart(kStart);
        EXPECT_EQ(takeAll(pacer, kStart + c.wake), c.taken);
        EXPECT_EQ(pacer.due(), kStart + c.nextDue);
        // From there on it is in step again: one period per period.
        EXPECT_EQ(takeAll(pacer, kStart + c.nextDue), 1);
        EXPECT_EQ(takeAll(pacer, kStart + c.nextDue + milliseconds(10)), 1);
    }
}

// Wake-ups late by up to the slack lose nothing: over a minute exactly a minute of periods is
// delivered, however the delays fall.
TEST(RealTimePacer, KeepsTheExactRateUnderJitterWithinTheSlack) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> lateness(0, 50'000);  // microseconds
        RealTimePacer pacer(milliseconds(10), milliseconds(50));
        pacer.restart(kStart);
        int taken = 0;
        const auto end = kStart + std::chrono::seconds(60);
        while (pacer.due() < end) {
            taken += takeAll(pacer, pacer.due() + std::chrono::microseconds(lateness(random)));
        }
        EXPECT_GE(taken, 6000);
        EXPECT_LE(taken, 6005);  // the last wake may run up to the slack past the end
    }
}

TEST(RealTimePacer, APeriodShorterThanAClockTickCountsAsOne) {
    RealTimePacer pacer(Clock::duration(0), Clock::duration(0));
    pacer.restart(kStart);
    EXPECT_TRUE(pacer.take(kStart));
    EXPECT_EQ(pacer.due(), kStart + Clock::duration(1));
}

}  // namespace
