#pragma once
// Drawing a plain string with text attributes, as the platform's string-drawing additions do, in
// the built-in bitmap typeface: lines break only at line feeds, each line starts at the left.
// Safe on any thread (the current context is per thread).

#include <optional>
#include <string>

#include "platform/uikit/CGGeometry.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UIFont.h"

namespace platform::uikit {

// The attributes of a drawn string; an absent one takes the platform's default (12-point system
// font, black).
struct NSStringAttributes {
    std::optional<UIFont> font;
    std::optional<UIColor> foregroundColor;
};

// The size the text takes: its widest line by its number of lines, in whole cells; zero for an
// empty text.
CGSize sizeWithAttributes(const std::string& text, const NSStringAttributes& attributes);
// Draws the text into the current context (UIGraphicsGetCurrentContext()) from the rectangle's
// origin, cut off at the rectangle. Nothing without a current context.
void drawInRect(const std::string& text, CGRect rect, const NSStringAttributes& attributes);

}  // namespace platform::uikit
