#pragma once
// The view layer's one built-in typeface: 5x7 pixel glyphs for printable ASCII in a 6x9 cell,
// scaled by whole pixels. Characters outside 32...126 draw as '?'.

#include <array>
#include <cstdint>

namespace platform::uikit {

class BitmapFont {
public:
    static constexpr int kGlyphWidth = 5;
    static constexpr int kGlyphHeight = 7;
    static constexpr int kCellWidth = 6;
    static constexpr int kCellHeight = 9;

    // Seven rows, top first; bit 4 is the leftmost column.
    static const std::array<uint8_t, kGlyphHeight>& glyph(char c);
    // Whole-pixel scale for a point size (11 points and below: 1).
    static int scaleForPointSize(double pointSize);
};

}  // namespace platform::uikit
