#pragma once
// A colour with straight (not premultiplied) red, green, blue and alpha components in 0...1.

#include <algorithm>
#include <cstdint>

namespace platform::uikit {

struct UIColor {
    double red = 0, green = 0, blue = 0, alpha = 0;

    bool operator==(const UIColor&) const = default;

    static constexpr UIColor clear() { return {0, 0, 0, 0}; }
    static constexpr UIColor black() { return {0, 0, 0, 1}; }
    static constexpr UIColor white() { return {1, 1, 1, 1}; }
    static constexpr UIColor red_() { return {1, 0, 0, 1}; }
    static constexpr UIColor green_() { return {0, 1, 0, 1}; }
    static constexpr UIColor blue_() { return {0, 0, 1, 1}; }

    UIColor withAlphaComponent(double a) const { return {red, green, blue, a}; }

    // The colour as one premultiplied BGRA pixel (B in the lowest byte), as the drawing layer stores it.
    uint32_t premultipliedBGRA(double extraAlpha = 1.0) const {
        double a = std::clamp(alpha * extraAlpha, 0.0, 1.0);
        auto channel = [a](double c) { return static_cast<uint32_t>(std::clamp(c, 0.0, 1.0) * a * 255.0 + 0.5); };
        return channel(blue) | channel(green) << 8 | channel(red) << 16 | static_cast<uint32_t>(a * 255.0 + 0.5) << 24;
    }
};

}  // namespace platform::uikit
