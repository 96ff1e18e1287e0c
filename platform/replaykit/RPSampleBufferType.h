#pragma once

#include <string>

namespace platform::replaykit {

// What a sample buffer from the screen recorder carries; the raw values are the platform's.
enum class RPSampleBufferType : int { video = 1, audioApp = 2, audioMic = 3 };

// Key of a video sample buffer's attachment that holds the screen's orientation as an image
// orientation number (1 up, 3 down, 6 right, 8 left, ...), stored as an int64_t.
inline const std::string RPVideoSampleOrientationKey = "RPVideoSampleOrientationKey";

}  // namespace platform::replaykit
