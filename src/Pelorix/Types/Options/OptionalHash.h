#pragma once

#include <optional>
#include <vector>

#include "Pelorix/Support/Hashing.h"

namespace pelorix::sdk {

// An optional field contributes a presence marker (0 or 1) and then, when present, its value.
template <typename T>
void hashCombineOptional(size_t& seed, const std::optional<T>& value) {
    hashCombine(seed, value.has_value() ? 1 : 0);
    if (value) hashCombine(seed, *value);
}

// A list contributes its length and then every element in order.
template <typename T>
void hashCombineList(size_t& seed, const std::vector<T>& values) {
    hashCombine(seed, values.size());
    for (const auto& value : values) hashCombine(seed, value);
}

}  // namespace pelorix::sdk
