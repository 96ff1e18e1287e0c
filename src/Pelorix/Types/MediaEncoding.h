#pragma once

#include <cstdint>

namespace pelorix::sdk {

// What audio and video encodings share: the maximum bit rate in bits per second. Code that fills
// sender encoding parameters reads the bit rate through this base.
struct MediaEncoding {
    int64_t maxBitrate = 0;

protected:
    constexpr explicit MediaEncoding(int64_t maxBitrate) : maxBitrate(maxBitrate) {}
    ~MediaEncoding() = default;
};

}  // namespace pelorix::sdk
