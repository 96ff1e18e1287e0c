#pragma once

namespace platform::replaykit {

// The kind of a sample that the platform delivers to a broadcast or in-app recording handler.
enum class RPSampleBufferType : int { video = 1, audioApp = 2, audioMic = 3 };

}  // namespace platform::replaykit
