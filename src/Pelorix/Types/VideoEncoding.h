#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Pelorix/Support/Hashing.h"
#include "Pelorix/Types/MediaEncoding.h"

namespace pelorix::sdk {

// Limits of a video encoding: maximum bit rate (bits per second) and frame rate. Equality and
// hash over both; ordered by bit rate, then frame rate.
struct VideoEncoding : MediaEncoding {
    int64_t maxFps = 0;

    constexpr VideoEncoding(int64_t maxBitrate, int64_t maxFps) : MediaEncoding(maxBitrate), maxFps(maxFps) {}

    bool operator==(const VideoEncoding& other) const {
        return maxBitrate == other.maxBitrate && maxFps == other.maxFps;
    }
    bool operator<(const VideoEncoding& other) const {
        if (maxBitrate != other.maxBitrate) return maxBitrate < other.maxBitrate;
        return maxFps < other.maxFps;
    }
    bool operator>(const VideoEncoding& other) const { return other < *this; }
    bool operator<=(const VideoEncoding& other) const { return !(other < *this); }
    bool operator>=(const VideoEncoding& other) const { return !(*this < other); }

    // "VideoEncoding(maxBitrate: 1700000, maxFps: 30)"
    std::string description() const;
};

}  // namespace pelorix::sdk

template <>
struct std::hash<pelorix::sdk::VideoEncoding> {
    size_t operator()(const pelorix::sdk::VideoEncoding& value) const noexcept {
        size_t seed = 0;
        pelorix::sdk::hashCombine(seed, value.maxBitrate);
        pelorix::sdk::hashCombine(seed, value.maxFps);
        return seed;
    }
};
