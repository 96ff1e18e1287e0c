#pragma once
// Settings of the random tests read from the environment (how many seeds, the first one).

#include <cstdlib>

namespace pelorix::testing {

// The positive number `name` holds, or `fallback` when it is unset, empty or not such a number.
inline int envNumber(const char* name, int fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    return (end && *end == '\0' && value > 0 && value < 1'000'000) ? static_cast<int>(value) : fallback;
}

}  // namespace pelorix::testing
