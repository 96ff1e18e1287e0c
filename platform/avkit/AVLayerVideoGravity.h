#pragma once

namespace platform::avkit {

// How a video layer fits its picture into its bounds: stretched, fitted with the aspect kept, or
// filling with the aspect kept.
enum class AVLayerVideoGravity : int { resize = 0, resizeAspect = 1, resizeAspectFill = 2 };

}  // namespace platform::avkit
