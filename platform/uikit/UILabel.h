#pragma once
// A view that draws a text with the built-in bitmap typeface (BitmapFont): lines broken at words
// (or characters) to the label's width, aligned left, centre or right, the block centred vertically
// in the label as on the platform. Main queue only, like every view.

#include <optional>
#include <string>
#include <vector>

#include "platform/uikit/UIFont.h"
#include "platform/uikit/UIView.h"

namespace platform::uikit {

enum class NSTextAlignment : int { left = 0, center = 1, right = 2, justified = 3, natural = 4 };

enum class NSLineBreakMode : int {
    byWordWrapping = 0,
    byCharWrapping = 1,
    byClipping = 2,
    byTruncatingHead = 3,
    byTruncatingTail = 4,
    byTruncatingMiddle = 5,
};

class UILabel : public UIView {
public:
    explicit UILabel(CGRect frame = CGRect::zero()) : UIView(frame) {}

    const std::optional<std::string>& text() const { return text_; }
    void setText(std::optional<std::string> text) { text_ = std::move(text); }
    UIFont font() const { return font_; }
    void setFont(UIFont font) { font_ = font; }
    UIColor textColor() const { return textColor_; }
    void setTextColor(UIColor color) { textColor_ = color; }
    NSTextAlignment textAlignment() const { return textAlignment_; }
    void setTextAlignment(NSTextAlignment a) { textAlignment_ = a; }
    // 0: as many lines as the text needs.
    int numberOfLines() const { return numberOfLines_; }
    void setNumberOfLines(int n) { numberOfLines_ = n < 0 ? 0 : n; }
    NSLineBreakMode lineBreakMode() const { return lineBreakMode_; }
    void setLineBreakMode(NSLineBreakMode m) { lineBreakMode_ = m; }
    // Kept for callers that set it; the bitmap typeface is never shrunk.
    bool adjustsFontSizeToFitWidth() const { return adjustsFontSizeToFitWidth_; }
    void setAdjustsFontSizeToFitWidth(bool on) { adjustsFontSizeToFitWidth_ = on; }

    // The rectangle the text takes in `bounds`: at its origin, its full width, as tall as the lines
    // (at most `numberOfLines`, 0 for no limit) and never taller than `bounds`.
    virtual CGRect textRect(CGRect bounds, int numberOfLines) const;
    // Draws the text into the current context, its block centred vertically in `rect`.
    virtual void drawText(CGRect rect);
    void draw(CGRect rect) override { drawText(rect); }

    // The text broken into lines for a width in points, at most `limit` lines (0: no limit).
    std::vector<std::string> lines(CGFloat width, int limit) const;
    CGFloat lineHeight() const;
    CGFloat characterWidth() const;

private:
    std::optional<std::string> text_;
    UIFont font_ = UIFont::systemFont(17);
    UIColor textColor_ = UIColor::black();
    NSTextAlignment textAlignment_ = NSTextAlignment::natural;
    int numberOfLines_ = 1;
    NSLineBreakMode lineBreakMode_ = NSLineBreakMode::byTruncatingTail;
    bool adjustsFontSizeToFitWidth_ = false;
};

}  // namespace platform::uikit
