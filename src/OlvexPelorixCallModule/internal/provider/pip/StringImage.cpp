/*
 * Draws a string into a new image, falling back to default attributes and to the measured text
 * size where the caller gives none.
 */
#include "OlvexPelorixCallModule/internal/provider/pip/StringImage.h"

#include "platform/uikit/UIGraphicsImageRenderer.h"

namespace olvex::callmodule {

using platform::uikit::CGRect;
using platform::uikit::CGSize;
using platform::uikit::NSStringAttributes;

std::shared_ptr<platform::uikit::UIImage> image(const std::string& text, const std::optional<NSStringAttributes>& attributes,
                                                const std::optional<CGSize>& size) {
    const NSStringAttributes drawn = attributes.value_or(NSStringAttributes{});
    const CGSize imageSize = size.value_or(platform::uikit::sizeWithAttributes(text, drawn));
    // The drawing block captures locals by reference, which holds because the renderer runs it
    // before image() returns.
    return platform::uikit::UIGraphicsImageRenderer(imageSize).image(
        [&](platform::uikit::CGContext&) { platform::uikit::drawInRect(text, CGRect({0, 0}, imageSize), drawn); });
}

}  // namespace olvex::callmodule
