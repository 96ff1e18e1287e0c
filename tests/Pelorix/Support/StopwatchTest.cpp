/*
 * Checks a stopwatch's text and total, first from split times given as absolute seconds, then from
 * a manually advanced clock, so no result depends on real elapsed time.
 */
#include "Pelorix/Support/Stopwatch.h"

#include <gtest/gtest.h>

#include "platform/dispatch/Clock.h"

using namespace pelorix::sdk;

TEST(Stopwatch, PrintsSplitsAndTotalRoundedToHundredths) {
    Stopwatch sw("connect", 100.0);
    EXPECT_EQ(sw.description(), "Stopwatch(connect, total 0.0s)");
    EXPECT_EQ(sw.total(), 0.0);
    sw.splits.push_back({"signal", 100.3449});
    sw.splits.push_back({"engine", 100.8});
    // Each split prints its distance from the one before, not from the start: 100.8 - 100.3449 =
    // 0.4551 gives +0.46.
    EXPECT_EQ(sw.description(), "Stopwatch(connect, signal +0.34s, engine +0.46s, total 0.8s)");
    EXPECT_NEAR(sw.total(), 0.8, 1e-12);
}

TEST(Stopwatch, RoundsHalvesAwayFromZeroAndPrintsTheShortestText) {
    struct Case {
        double seconds;
        const char* text;
    };
    // 0.125 is exact in binary, so it is a true half: rounding to even would give 0.12.
    const Case cases[] = {{2.0, "2.0"}, {0.1, "0.1"}, {1.234, "1.23"}, {0.125, "0.13"},
                          {0.004, "0.0"}, {-0.004, "0.0"}, {12.5, "12.5"}, {0.999, "1.0"}};
    for (const auto& c : cases) EXPECT_EQ(formatRoundedSeconds(c.seconds), c.text) << c.seconds;
}

TEST(Stopwatch, SplitsReadTheDispatchClock) {
    platform::dispatch::ScopedManualClock clock(50.0);
    Stopwatch sw("connect");
    clock.advance(0.25);
    sw.split("signal");
    clock.advance(1.0);
    sw.split("engine");
    EXPECT_EQ(sw.description(), "Stopwatch(connect, signal +0.25s, engine +1.0s, total 1.25s)");
}
