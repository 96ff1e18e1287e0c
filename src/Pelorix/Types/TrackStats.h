#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "Pelorix/Support/Hashing.h"

namespace pelorix::sdk {

// One statistics sample of an RTP stream, made from the value map of a legacy "ssrc" report.
// Immutable; safe to share between threads.
class TrackStats {
public:
    using Clock = std::chrono::system_clock;
    using Values = std::map<std::string, std::string>;

    // Nothing when the report lacks "ssrc" or "googTrackId". Byte counters that are missing or do
    // not read as base-10 64-bit integers count as 0. With a previous sample the rates are the
    // counter differences in bits over the absolute time between the samples; samples made at the
    // same instant give rates of 0, and a rate beyond 64 bits is clamped to the 64-bit range.
    static std::optional<TrackStats> from(const Values& values, const std::optional<TrackStats>& previous,
                                          Clock::time_point created = now());

    // The wall-clock time of the dispatch layer's clock (a manual clock in tests).
    static Clock::time_point now();

    Clock::time_point created() const { return created_; }
    const std::string& ssrc() const { return ssrc_; }
    const std::string& trackId() const { return trackId_; }
    int64_t bytesSent() const { return bytesSent_; }
    int64_t bytesReceived() const { return bytesReceived_; }
    const std::optional<std::string>& codecName() const { return codecName_; }
    int64_t bpsSent() const { return bpsSent_; }
    int64_t bpsReceived() const { return bpsReceived_; }

    // "1.5Kbps", "123.46Mbps", "0.0bps"
    std::string formattedBpsSent() const { return format(bpsSent_); }
    std::string formattedBpsReceived() const { return format(bpsReceived_); }

    bool operator==(const TrackStats&) const = default;

    // Exposed for tests: the display form of a rate.
    static std::string format(int64_t bps);
    // Exposed for tests: "+12", "-3" and "42" read; anything else (empty, "12a", out of range) is 0.
    static int64_t parseCounter(const std::string& text);

private:
    TrackStats() = default;
    Clock::time_point created_;
    std::string ssrc_;
    std::string trackId_;
    int64_t bytesSent_ = 0;
    int64_t bytesReceived_ = 0;
    std::optional<std::string> codecName_;
    int64_t bpsSent_ = 0;
    int64_t bpsReceived_ = 0;
};

}  // namespace pelorix::sdk

template <>
struct std::hash<pelorix::sdk::TrackStats> {
    size_t operator()(const pelorix::sdk::TrackStats& value) const noexcept {
        size_t seed = 0;
        pelorix::sdk::hashCombine(seed, value.created().time_since_epoch().count());
        pelorix::sdk::hashCombine(seed, value.ssrc());
        pelorix::sdk::hashCombine(seed, value.trackId());
        pelorix::sdk::hashCombine(seed, value.bytesSent());
        pelorix::sdk::hashCombine(seed, value.bytesReceived());
        pelorix::sdk::hashCombine(seed, value.codecName().has_value() ? 1 : 0);
        if (value.codecName()) pelorix::sdk::hashCombine(seed, *value.codecName());
        pelorix::sdk::hashCombine(seed, value.bpsSent());
        pelorix::sdk::hashCombine(seed, value.bpsReceived());
        return seed;
    }
};
