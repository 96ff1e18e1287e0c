#pragma once
// The view layer's one built-in typeface: 5x7 pixel glyphs for printable ASCII in a 6x9 cell,
// scaled by whole pixels. Characters outside 32...126 draw as '?'.

#include <array>
#include <cstdint>
#include <string_view>

namespace platform::media {
class CVPixelBuffer;
}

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
    // Writes the glyphs of one line as `ink` (a premultiplied BGRA pixel) into a BGRA buffer, the
    // line's cell row starting at (x0, y0) in pixels: one pixel row of leading above the glyphs,
    // each cell `kCellWidth * scale` wide. Pixels outside the buffer are skipped; nothing else is
    // touched. The caller holds the buffer writable.
    static void drawLine(std::string_view line, int scale, uint32_t ink, platform::media::CVPixelBuffer& target, int x0,
                         int y0);
};

}  // namespace platform::uikit
