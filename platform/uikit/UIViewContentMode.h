#pragma once

namespace platform::uikit {

// How a view places its content in its bounds (raw values as on the platform).
enum class UIViewContentMode : int {
    scaleToFill = 0,
    scaleAspectFit = 1,
    scaleAspectFill = 2,
    redraw = 3,
    center = 4,
    top = 5,
    bottom = 6,
    left = 7,
    right = 8,
    topLeft = 9,
    topRight = 10,
    bottomLeft = 11,
    bottomRight = 12,
};

}  // namespace platform::uikit
