#pragma once
// Reads back text drawn with the view layer's bitmap typeface: each cell of a line (6x9 pixels at
// scale 1) is matched against the typeface's glyphs ('?' for a cell that matches none).

#include <string>
#include <vector>

#include "platform/uikit/BitmapFont.h"
#include "platform/uikit/UIImage.h"

namespace pelorix::test {

// The cell at (x, y) in pixels, drawn at `scale` (one sample per glyph pixel, at its centre).
inline char readCell(const platform::uikit::UIImage& image, int x, int y, bool (*lit)(uint32_t), int scale = 1) {
    using platform::uikit::BitmapFont;
    std::array<uint8_t, BitmapFont::kGlyphHeight> rows{};
    for (int gy = 0; gy < BitmapFont::kGlyphHeight; ++gy) {
        for (int gx = 0; gx < BitmapFont::kGlyphWidth; ++gx) {
            if (lit(image.pixel(x + gx * scale + scale / 2, y + scale + gy * scale + scale / 2))) rows[gy] |= 0x10 >> gx;
        }
    }
    for (char c = 32; c < 127; ++c) {
        if (BitmapFont::glyph(c) == rows) return c;
    }
    return '?';
}

// Lines of right-aligned text whose right edge is at `right`, from `top` down, `lines` of them.
// Leading spaces of each line are dropped.
inline std::vector<std::string> readRightAligned(const platform::uikit::UIImage& image, int right, int top, int lines,
                                                 bool (*lit)(uint32_t)) {
    using platform::uikit::BitmapFont;
    std::vector<std::string> out;
    for (int line = 0; line < lines; ++line) {
        std::string text;
        for (int x = right - BitmapFont::kCellWidth; x >= 0; x -= BitmapFont::kCellWidth) {
            text.insert(text.begin(), readCell(image, x, top + line * BitmapFont::kCellHeight, lit));
        }
        text.erase(0, text.find_first_not_of(' '));
        out.push_back(text);
    }
    return out;
}

// `count` cells of one line starting at (x, y), drawn at `scale`, left to right.
inline std::string readLine(const platform::uikit::UIImage& image, int x, int y, int count, int scale,
                            bool (*lit)(uint32_t)) {
    using platform::uikit::BitmapFont;
    std::string text;
    for (int i = 0; i < count; ++i) text += readCell(image, x + i * BitmapFont::kCellWidth * scale, y, lit, scale);
    return text;
}

inline bool whiteInk(uint32_t argb) { return ((argb >> 16) & 0xFF) > 200 && ((argb >> 8) & 0xFF) > 200 && (argb & 0xFF) > 200; }

}  // namespace pelorix::test
