#pragma once

#include <cstdint>

namespace platform::media {

// A rational time value / timescale. A timescale of 0 marks an invalid time.
struct CMTime {
    int64_t value = 0;
    int32_t timescale = 0;

    static constexpr CMTime zero() { return {0, 1}; }
    static constexpr CMTime invalid() { return {0, 0}; }
    static CMTime fromSeconds(double seconds, int32_t timescale);

    bool isValid() const { return timescale != 0; }
    // 0.0 for an invalid time.
    double seconds() const { return timescale == 0 ? 0.0 : static_cast<double>(value) / timescale; }
    bool operator==(const CMTime&) const = default;
};

struct CMSampleTimingInfo {
    CMTime duration;
    CMTime presentationTimeStamp;
    CMTime decodeTimeStamp;

    bool operator==(const CMSampleTimingInfo&) const = default;
};

}  // namespace platform::media
