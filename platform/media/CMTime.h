#pragma once

#include <cstdint>

namespace platform::media {

// A rational time value / timescale. A timescale of 0 marks an invalid time. The two infinities
// are valid times (timescale 1) marked by a flag; their value is 0.
struct CMTime {
    enum Flags : uint32_t { kPositiveInfinity = 1u << 2, kNegativeInfinity = 1u << 3 };

    int64_t value = 0;
    int32_t timescale = 0;
    uint32_t flags = 0;

    static constexpr CMTime zero() { return {0, 1}; }
    static constexpr CMTime invalid() { return {0, 0}; }
    static constexpr CMTime positiveInfinity() { return {0, 1, kPositiveInfinity}; }
    static constexpr CMTime negativeInfinity() { return {0, 1, kNegativeInfinity}; }
    static CMTime fromSeconds(double seconds, int32_t timescale);

    bool isValid() const { return timescale != 0; }
    bool isPositiveInfinity() const { return isValid() && (flags & kPositiveInfinity) != 0; }
    bool isNegativeInfinity() const { return isValid() && (flags & kNegativeInfinity) != 0; }
    // 0.0 for an invalid time; +/-infinity for the infinities.
    double seconds() const;
    bool operator==(const CMTime&) const = default;
};

// A span of time from `start`, `duration` long.
struct CMTimeRange {
    CMTime start;
    CMTime duration;
    bool operator==(const CMTimeRange&) const = default;
};

struct CMSampleTimingInfo {
    CMTime duration;
    CMTime presentationTimeStamp;
    CMTime decodeTimeStamp;

    bool operator==(const CMSampleTimingInfo&) const = default;
};

}  // namespace platform::media
