#pragma once
// Writes a 32-bit BGRA pixel buffer as an RGB PNG file, so that a person can look at a frame.

#include <string>

#include "platform/media/CVPixelBuffer.h"

namespace platform::testing {

// False when the buffer is not BGRA or the file cannot be written.
bool writePng(const media::CVPixelBuffer& bgra, const std::string& path);

}  // namespace platform::testing
