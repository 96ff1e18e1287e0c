#pragma once

#include <cstddef>
#include <functional>

namespace pelorix::sdk {

// Mixes the hash of a value into a running seed (boost::hash_combine's mixing step).
template <typename T>
void hashCombine(size_t& seed, const T& value) {
    seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace pelorix::sdk
