#pragma once

namespace platform::uikit {

// A font is a point size here: every face draws with the built-in bitmap typeface (BitmapFont).
struct UIFont {
    double pointSize = 17;
    bool operator==(const UIFont&) const = default;
    static UIFont systemFont(double size) { return UIFont{size}; }
};

}  // namespace platform::uikit
