#pragma once

#include "Pelorix/Support/RawValue.h"

namespace pelorix::sdk {

// Whether a subscribed track is being forwarded. The numbering runs the other way from the wire
// enum's.
enum class StreamState { paused = 0, active = 1 };

template <>
struct RawValueRange<StreamState> {
    static constexpr int64_t min = 0;
    static constexpr int64_t max = 1;
};

}  // namespace pelorix::sdk
