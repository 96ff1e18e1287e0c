/*
 * Turns the text values of a stream report into a typed sample and derives bit rates from the
 * previous sample. The path runs from the map through parseCounter to the byte counters, then
 * through rate to bits per second, which format turns into display text.
 */
#include "Pelorix/Types/TrackStats.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "Pelorix/Extensions/DoubleExtensions.h"
#include "platform/dispatch/Clock.h"

namespace pelorix::sdk {
namespace {

// (current - previous) x 8 bits over elapsed seconds, cut toward zero. Computed in 128 bits and
// doubles so that no counter values overflow; the result is clamped to 64 bits.
int64_t rate(int64_t current, int64_t previous, double elapsed) {
    // The negated comparison also rejects NaN, besides zero and negative times.
    if (!(elapsed > 0.0) || !std::isfinite(elapsed)) return 0;
    // For example, counters going from 1500 to 4000 over 2 seconds give 2500 x 8 / 2 = 10000 bits
    // per second. A counter that went down gives a negative rate.
    __int128 bits = (static_cast<__int128>(current) - static_cast<__int128>(previous)) * 8;
    double value = std::trunc(static_cast<double>(bits) / elapsed);
    if (std::isnan(value)) return 0;
    // As a double this literal rounds up to 2^63, so whatever passes both checks fits the cast
    // below, which would otherwise be undefined.
    if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

}  // namespace

TrackStats::Clock::time_point TrackStats::now() {
    auto seconds = std::chrono::duration<double>(platform::dispatch::Clock::wallNow());
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(seconds));
}

int64_t TrackStats::parseCounter(const std::string& text) {
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    // from_chars accepts a minus sign but no plus, so the plus is skipped here. The second check
    // stops "+-3" from reading as -3.
    if (begin != end && *begin == '+') {
        ++begin;
        if (begin == end || *begin == '-') return 0;
    }
    int64_t value = 0;
    auto result = std::from_chars(begin, end, value, 10);
    // Requiring the whole text to be consumed is what rejects "12a", where parsing stops after 12.
    if (result.ec != std::errc() || result.ptr != end) return 0;
    return value;
}

std::optional<TrackStats> TrackStats::from(const Values& values, const std::optional<TrackStats>& previous,
                                           Clock::time_point created) {
    auto ssrc = values.find("ssrc");
    auto trackId = values.find("googTrackId");
    if (ssrc == values.end() || trackId == values.end()) return std::nullopt;

    TrackStats stats;
    stats.created_ = created;
    stats.ssrc_ = ssrc->second;
    stats.trackId_ = trackId->second;
    if (auto it = values.find("bytesSent"); it != values.end()) stats.bytesSent_ = parseCounter(it->second);
    if (auto it = values.find("bytesReceived"); it != values.end()) stats.bytesReceived_ = parseCounter(it->second);
    if (auto it = values.find("googCodecName"); it != values.end()) stats.codecName_ = it->second;

    // Without a previous sample both rates stay 0. The absolute value keeps the time positive when
    // the wall clock was set back between samples.
    if (previous) {
        double elapsed = std::abs(std::chrono::duration<double>(created - previous->created_).count());
        stats.bpsSent_ = rate(stats.bytesSent_, previous->bytesSent_, elapsed);
        stats.bpsReceived_ = rate(stats.bytesReceived_, previous->bytesReceived_, elapsed);
    }
    return stats;
}

std::string TrackStats::format(int64_t bps) {
    static constexpr const char* kPrefixes[] = {"", "K", "M", "G", "T", "P", "E"};
    double value = static_cast<double>(bps);
    int index = 0;
    // The comparisons are strict, so 1000 stays unscaled and 1000000 stops at 1000 with the prefix
    // K. 123456789 is divided twice and becomes "123.46Mbps". The index limit keeps the lookup
    // inside the seven prefixes.
    if (bps > 1000) {
        do {
            value /= 1000.0;
            ++index;
        } while (value > 1000.0 && index < 6);
    }
    return shortestText(rounded(value, 2)) + kPrefixes[index] + "bps";
}

}  // namespace pelorix::sdk
