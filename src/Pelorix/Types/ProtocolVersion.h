#pragma once

#include <string>

#include "Pelorix/Support/RawValue.h"

namespace pelorix::sdk {

// The signalling protocol version the client announces. Ordered by raw value.
enum class ProtocolVersion { v2 = 2, v3 = 3, v4 = 4, v5 = 5, v6 = 6, v7 = 7, v8 = 8 };

template <>
struct RawValueRange<ProtocolVersion> {
    static constexpr int64_t min = 2;
    static constexpr int64_t max = 8;
};

// The raw value in decimal: "8" for v8.
inline std::string toString(ProtocolVersion version) {
    return std::to_string(rawValue(version));
}

}  // namespace pelorix::sdk
