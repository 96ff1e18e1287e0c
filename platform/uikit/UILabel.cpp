/*
 * Lays out and draws a label's text in fixed-width character cells. The text is split into
 * paragraphs at line feeds, and each is wrapped, cut or kept whole according to the line break
 * mode. Measuring and drawing both go through lines(), so they agree on the breaks for the same
 * width and line limit. Drawing puts the lines into a temporary bitmap, aligned horizontally, and
 * centres it vertically in the rectangle.
 */
#include "platform/uikit/UILabel.h"

#include <algorithm>
#include <cmath>

#include "platform/media/CVPixelBuffer.h"
#include "platform/uikit/BitmapFont.h"
#include "platform/uikit/CGContext.h"

namespace platform::uikit {

namespace {

// "a\nb\n" gives "a" and "b", while "a\n\nb" keeps its empty middle paragraph. A lone "\n" gives
// one empty paragraph.
std::vector<std::string> splitParagraphs(const std::string& text) {
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == '\n') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    // A text ending in a line feed has no empty line after it.
    if (out.size() > 1 && out.back().empty()) out.pop_back();
    return out;
}

void trimRight(std::string& s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
}

// Breaks one paragraph at spaces; words longer than a line are broken between characters.
void wrapWords(const std::string& paragraph, size_t maxChars, std::vector<std::string>& out) {
    // With maxChars 5, "ab cde fghijkl" becomes "ab", "cde", "fghij" and "kl". maxChars must be at
    // least 1, or the loop below would never shorten a long word.
    std::string line;
    size_t i = 0;
    while (i < paragraph.size()) {
        size_t end = paragraph.find(' ', i);
        if (end == std::string::npos) end = paragraph.size();
        std::string word = paragraph.substr(i, end - i);
        i = end + 1;
        // Each pass places the word, cuts a full line from it, or emits the current line and tries
        // again. Consecutive spaces yield empty words, which are skipped, so they collapse to one.
        while (!word.empty()) {
            // The extra 1 is the space that joins the word to the line.
            size_t needed = line.empty() ? word.size() : line.size() + 1 + word.size();
            if (needed <= maxChars) {
                line += line.empty() ? word : " " + word;
                word.clear();
            } else if (line.empty()) {
                out.push_back(word.substr(0, maxChars));
                word = word.substr(maxChars);
            } else {
                out.push_back(line);
                line.clear();
            }
        }
    }
    trimRight(line);
    if (!line.empty() || out.empty()) out.push_back(line);
}

}  // namespace

CGFloat UILabel::lineHeight() const {
    return BitmapFont::kCellHeight * BitmapFont::scaleForPointSize(font_.pointSize);
}

CGFloat UILabel::characterWidth() const {
    return BitmapFont::kCellWidth * BitmapFont::scaleForPointSize(font_.pointSize);
}

std::vector<std::string> UILabel::lines(CGFloat width, int limit) const {
    std::vector<std::string> out;
    if (!text_ || text_->empty()) return out;
    // Whole characters that fit: a width of 100 with 8-wide characters gives 12. The inner max
    // keeps a negative width out of the unsigned cast; the outer one guarantees the loops below
    // advance.
    const size_t maxChars = std::max<size_t>(1, static_cast<size_t>(std::floor(std::max(0.0, width) / characterWidth())));
    for (const auto& paragraph : splitParagraphs(*text_)) {
        switch (lineBreakMode_) {
            case NSLineBreakMode::byWordWrapping:
                wrapWords(paragraph, maxChars, out);
                break;
            case NSLineBreakMode::byCharWrapping:
                // The i == 0 test lets an empty paragraph still produce one empty line.
                for (size_t i = 0; i < paragraph.size() || i == 0; i += maxChars) out.push_back(paragraph.substr(i, maxChars));
                break;
            case NSLineBreakMode::byTruncatingTail:
                // The dots count towards the limit: with maxChars 10, a 15-character paragraph
                // keeps 7 characters plus "...". At 3 or fewer there is no room for text beside
                // them, so the paragraph stays whole.
                out.push_back(paragraph.size() > maxChars && maxChars > 3 ? paragraph.substr(0, maxChars - 3) + "..."
                                                                          : paragraph);
                break;
            default:
                out.push_back(paragraph);
                break;
        }
    }
    // A limit of zero or less means no limit; surplus lines are dropped without dots.
    if (limit > 0 && out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
    return out;
}

CGRect UILabel::textRect(CGRect bounds, int numberOfLines) const {
    auto textLines = lines(bounds.width(), numberOfLines);
    // The height never exceeds the bounds; with no text it is zero.
    CGFloat h = std::min(bounds.height(), lineHeight() * static_cast<CGFloat>(textLines.size()));
    return {bounds.origin.x, bounds.origin.y, bounds.width(), h};
}

void UILabel::drawText(CGRect rect) {
    CGContext* context = UIGraphicsGetCurrentContext();
    if (!context) return;
    auto textLines = lines(rect.width(), numberOfLines_);
    if (textLines.empty() || rect.width() < 1) return;
    const int scale = BitmapFont::scaleForPointSize(font_.pointSize);
    const int cellW = BitmapFont::kCellWidth * scale, cellH = BitmapFont::kCellHeight * scale;
    const int w = static_cast<int>(std::ceil(rect.width()));
    // Covers all lines, even when that is taller than the rectangle.
    const int h = cellH * static_cast<int>(textLines.size());
    auto image = platform::media::CVPixelBuffer::create(w, h, platform::media::kCVPixelFormatType_32BGRA);
    if (!image) return;
    const uint32_t ink = textColor_.premultipliedBGRA();
    for (size_t row = 0; row < textLines.size(); ++row) {
        const std::string& line = textLines[row];
        const int lineW = cellW * static_cast<int>(line.size());
        // Left is the default. A 30-wide line in a 50-wide bitmap starts at 20 for right and 10
        // for center; a line wider than the bitmap gets a negative start.
        int x0 = 0;
        if (textAlignment_ == NSTextAlignment::right) x0 = w - lineW;
        if (textAlignment_ == NSTextAlignment::center) x0 = (w - lineW) / 2;
        BitmapFont::drawLine(line, scale, ink, *image, x0, static_cast<int>(row) * cellH);
    }
    // Height 50 with 30 of text leaves 10 above; text taller than the rectangle starts above it
    // and overflows equally at both ends, apart from rounding.
    const CGFloat top = rect.minY() + (rect.height() - h) / 2;
    context->drawImage(*image, CGRect(rect.minX(), std::round(top), w, h));
}

}  // namespace platform::uikit
