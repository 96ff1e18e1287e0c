/*
 * Formats the bit rate and frame rate limits as one line of text.
 */
#include "Pelorix/Types/VideoEncoding.h"

namespace pelorix::sdk {

std::string VideoEncoding::description() const {
    return "VideoEncoding(maxBitrate: " + std::to_string(maxBitrate) + ", maxFps: " + std::to_string(maxFps) + ")";
}

}  // namespace pelorix::sdk
