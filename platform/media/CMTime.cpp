/*
 * Converts between seconds and a rational time, rounding to the nearest tick one way and turning
 * the infinity flags into floating-point infinities the other.
 */
#include "platform/media/CMTime.h"

#include <cmath>
#include <limits>

namespace platform::media {

CMTime CMTime::fromSeconds(double seconds, int32_t timescale) {
    if (timescale <= 0 || !std::isfinite(seconds)) return invalid();
    double value = std::round(seconds * timescale);
    // Both bounds lie inside the int64_t range, so the cast below cannot overflow.
    if (value >= 9.2e18 || value <= -9.2e18) return invalid();
    return {static_cast<int64_t>(value), timescale};
}

double CMTime::seconds() const {
    if (isPositiveInfinity()) return std::numeric_limits<double>::infinity();
    if (isNegativeInfinity()) return -std::numeric_limits<double>::infinity();
    return timescale == 0 ? 0.0 : static_cast<double>(value) / timescale;
}

}  // namespace platform::media
