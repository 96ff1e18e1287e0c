#pragma once

#include "Pelorix/Support/RawValue.h"

namespace pelorix::sdk {

// Link quality of a participant; unknown until the server reports one.
enum class ConnectionQuality { unknown = 0, poor = 1, good = 2, excellent = 3 };

template <>
struct RawValueRange<ConnectionQuality> {
    static constexpr int64_t min = 0;
    static constexpr int64_t max = 3;
};

}  // namespace pelorix::sdk
