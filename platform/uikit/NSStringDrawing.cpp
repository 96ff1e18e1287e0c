/*
 * Measures and draws multi-line strings in fixed-size character cells. Both functions split the
 * text with the same helper and take the same font scale, so the measured size matches what is
 * drawn. Drawing rasterises the lines into a temporary bitmap and hands that to the current
 * context, so its transform, clip and alpha apply to the text as to an image.
 */
#include "platform/uikit/NSStringDrawing.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/media/CVPixelBuffer.h"
#include "platform/uikit/BitmapFont.h"
#include "platform/uikit/CGContext.h"

namespace platform::uikit {
namespace {

constexpr double kDefaultPointSize = 12;

// Starts with one line, so the result is never empty; "a\n" gives "a" and an empty second line,
// which adds to the measured height.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines(1);
    for (char c : text) {
        if (c == '\n') {
            lines.emplace_back();
        } else {
            lines.back() += c;
        }
    }
    return lines;
}

int scaleOf(const NSStringAttributes& attributes) {
    return BitmapFont::scaleForPointSize(attributes.font ? attributes.font->pointSize : kDefaultPointSize);
}

}  // namespace

CGSize sizeWithAttributes(const std::string& text, const NSStringAttributes& attributes) {
    if (text.empty()) return CGSize::zero();
    const auto lines = splitLines(text);
    size_t widest = 0;
    // Length is counted in bytes, one cell for each.
    for (const auto& line : lines) widest = std::max(widest, line.size());
    const int scale = scaleOf(attributes);
    return {static_cast<CGFloat>(widest * BitmapFont::kCellWidth * scale),
            static_cast<CGFloat>(lines.size() * BitmapFont::kCellHeight * scale)};
}

void drawInRect(const std::string& text, CGRect rect, const NSStringAttributes& attributes) {
    CGContext* context = UIGraphicsGetCurrentContext();
    if (!context || text.empty()) return;
    const int w = static_cast<int>(std::ceil(rect.width())), h = static_cast<int>(std::ceil(rect.height()));
    auto image = platform::media::CVPixelBuffer::create(w, h, platform::media::kCVPixelFormatType_32BGRA);
    if (!image) return;
    const int scale = scaleOf(attributes);
    const uint32_t ink = attributes.foregroundColor.value_or(UIColor::black()).premultipliedBGRA();
    const auto lines = splitLines(text);
    for (size_t row = 0; row < lines.size(); ++row) {
        BitmapFont::drawLine(lines[row], scale, ink, *image, 0, static_cast<int>(row) * BitmapFont::kCellHeight * scale);
    }
    // Uses the rounded-up bitmap size, not the rectangle's own, so the text is not stretched: a
    // width of 10.2 draws 11 wide.
    context->drawImage(*image, CGRect(rect.minX(), rect.minY(), w, h));
}

}  // namespace platform::uikit
