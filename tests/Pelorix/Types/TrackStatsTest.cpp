/*
 * Tests how a raw string-to-string statistics report becomes a typed sample with bit rates. Byte
 * counters are parsed from text, then compared with the previous sample to give bits per second,
 * which format() turns into short readable text. Fixed time points are passed in, so the rates do
 * not depend on the clock. The rounding helpers are checked at the end.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Pelorix/Extensions/DoubleExtensions.h"
#include "Pelorix/Types/TrackStats.h"

namespace pelorix::sdk {
namespace {

using namespace std::chrono_literals;
using Clock = TrackStats::Clock;

// A constant base time makes the intervals between samples exact.
const Clock::time_point kT0 = Clock::time_point(std::chrono::seconds(1700000000));

TrackStats sample(int64_t sent, int64_t received, Clock::time_point at,
                  const std::optional<TrackStats>& previous = std::nullopt) {
    auto stats = TrackStats::from({{"ssrc", "1234"},
                                   {"googTrackId", "TR_video"},
                                   {"bytesSent", std::to_string(sent)},
                                   {"bytesReceived", std::to_string(received)}},
                                  previous, at);
    // ASSERT_TRUE cannot be used here because it returns void, while this helper returns a value.
    EXPECT_TRUE(stats);
    return *stats;
}

TEST(TrackStats, RequiresSsrcAndTrackId) {
    EXPECT_FALSE(TrackStats::from({{"googTrackId", "t"}}, std::nullopt));
    EXPECT_FALSE(TrackStats::from({{"ssrc", "1"}}, std::nullopt));
    // With just the two required keys, missing counters read as 0, the codec stays empty, and both
    // rates are 0 because there is no earlier sample.
    auto minimal = TrackStats::from({{"ssrc", "1"}, {"googTrackId", "t"}}, std::nullopt);
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->bytesSent(), 0);
    EXPECT_EQ(minimal->bytesReceived(), 0);
    EXPECT_FALSE(minimal->codecName());
    EXPECT_EQ(minimal->bpsSent(), 0);
    EXPECT_EQ(minimal->bpsReceived(), 0);
    auto withCodec = TrackStats::from({{"ssrc", "1"}, {"googTrackId", "t"}, {"googCodecName", "VP8"}}, std::nullopt);
    EXPECT_EQ(withCodec->codecName(), "VP8");
}

TEST(TrackStats, ParsesCounters) {
    struct Case {
        const char* text;
        int64_t value;
    };
    // The whole text must be a number with at most one sign; otherwise the result is 0 and not a
    // partial value, so "12a" does not give 12. The last entry is one above the 64-bit maximum and
    // also gives 0.
    for (const Case& c :
         {Case{"42", 42}, Case{"+42", 42}, Case{"-3", -3}, Case{"12a", 0}, Case{"", 0}, Case{"+", 0}, Case{"+-1", 0},
          Case{" 1", 0}, Case{"1.5", 0}, Case{"9223372036854775807", INT64_MAX}, Case{"9223372036854775808", 0}}) {
        EXPECT_EQ(TrackStats::parseCounter(c.text), c.value) << c.text;
    }
}

TEST(TrackStats, RatesSinceThePreviousSample) {
    struct Case {
        int64_t previousSent;
        int64_t sent;
        std::chrono::milliseconds offset;  // of the previous sample relative to this one
        int64_t bps;
    };
    // The rate is the byte difference times 8, divided by the seconds between samples: 1000 * 8 /
    // 2 = 4000. The interval's sign is ignored, so a later previous sample gives the same rate.
    // 1001 * 8 / 3 = 2669.33 loses its fraction, and a falling counter gives a negative rate.
    for (const Case& c : {Case{1000, 2000, -2000ms, 4000}, Case{1000, 2000, 2000ms, 4000}, Case{0, 1001, -3000ms, 2669},
                          Case{5000, 1000, -1000ms, -32000},
                          // Same instant: a defined rate of 0 instead of a division by zero.
                          Case{0, 5000, 0ms, 0},
                          // Counter differences beyond 64 bits are clamped, not wrapped.
                          Case{INT64_MIN, INT64_MAX, -1000ms, INT64_MAX}}) {
        auto previous = sample(c.previousSent, 0, kT0 + c.offset);
        auto current = sample(c.sent, 0, kT0, previous);
        EXPECT_EQ(current.bpsSent(), c.bps) << c.previousSent << " -> " << c.sent;
        EXPECT_EQ(current.bpsReceived(), 0);
    }
    auto previous = sample(0, 1000, kT0 - 1s);
    // 2000 more bytes in one second make 16000 bits per second.
    EXPECT_EQ(sample(0, 3000, kT0, previous).bpsReceived(), 16000);
}

TEST(TrackStats, FormatsRates) {
    struct Case {
        int64_t bps;
        const char* text;
    };
    // A unit is entered only above its threshold, so 1000 stays in bps while 1001 becomes Kbps.
    // The unit is chosen before rounding to two decimals, which is why 999999 prints as 1000.0Kbps
    // and not 1.0Mbps. Negative rates stay in bps.
    for (const Case& c : {Case{0, "0.0bps"}, Case{1000, "1000.0bps"}, Case{1001, "1.0Kbps"}, Case{1500, "1.5Kbps"},
                          Case{999999, "1000.0Kbps"}, Case{1000001, "1.0Mbps"}, Case{1234567, "1.23Mbps"},
                          Case{123456789, "123.46Mbps"}, Case{-2500, "-2500.0bps"},
                          Case{std::numeric_limits<int64_t>::max(), "9.22Ebps"}}) {
        EXPECT_EQ(TrackStats::format(c.bps), c.text) << c.bps;
    }
    auto previous = sample(0, 0, kT0 - 1s);
    // Integer division makes this 187 * 1000 = 187000 bytes, or 1496000 bits in one second; 1.496
    // then rounds to the expected 1.5.
    auto current = sample(1500 / 8 * 1000, 0, kT0, previous);
    EXPECT_EQ(current.formattedBpsSent(), "1.5Mbps");
    EXPECT_EQ(current.formattedBpsReceived(), "0.0bps");
}

TEST(TrackStats, EqualityAndHash) {
    auto a = sample(10, 20, kT0);
    auto b = sample(10, 20, kT0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<TrackStats>{}(a), std::hash<TrackStats>{}(b));
    // The sample time takes part in equality, so identical counters taken 1 ms apart are different
    // samples.
    EXPECT_NE(a, sample(10, 20, kT0 + 1ms));
    EXPECT_NE(a, sample(11, 20, kT0));
}

TEST(DoubleExtensions, RoundsHalvesAwayFromZero) {
    EXPECT_DOUBLE_EQ(rounded(1.005, 1), 1.0);
    EXPECT_DOUBLE_EQ(rounded(2.5, 0), 3.0);
    EXPECT_DOUBLE_EQ(rounded(-2.5, 0), -3.0);
    EXPECT_DOUBLE_EQ(rounded(123.456789, 2), 123.46);
    // Scaling by ten to the tenth would overflow a double here, so the value has to come back
    // unchanged instead of as infinity.
    EXPECT_DOUBLE_EQ(rounded(1e308, 10), 1e308);
    EXPECT_EQ(shortestText(2.0), "2.0");
    EXPECT_EQ(shortestText(0.1), "0.1");
}

}  // namespace
}  // namespace pelorix::sdk
