#pragma once

#include "Pelorix/Support/RawValue.h"

namespace pelorix::sdk {

// quick: resume the signalling connection and restart ICE on the existing peer connections.
// full: tear the connection down and join again.
enum class ReconnectMode { quick = 0, full = 1 };

template <>
struct RawValueRange<ReconnectMode> {
    static constexpr int64_t min = 0;
    static constexpr int64_t max = 1;
};

}  // namespace pelorix::sdk
