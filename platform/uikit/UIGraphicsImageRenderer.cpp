/*
 * Renders a drawing block into a new bitmap and wraps it as an image. The context is current only
 * while the block runs, so drawing functions that look it up work inside it.
 */
#include "platform/uikit/UIGraphicsImageRenderer.h"

#include <cmath>

#include "platform/media/CVPixelBuffer.h"
#include "platform/uikit/CGContext.h"
#include "platform/uikit/UIImage.h"

namespace platform::uikit {

std::shared_ptr<UIImage> UIGraphicsImageRenderer::image(const std::function<void(CGContext&)>& actions) const {
    const double scale = format_.scale;
    // Written as a negation so that NaN is rejected too.
    if (!(scale > 0) || !std::isfinite(scale)) return nullptr;
    const double w = std::ceil(size_.width * scale), h = std::ceil(size_.height * scale);
    // Checked as doubles, because converting an out-of-range value to int is undefined. A side of
    // 10.2 points at scale 1.5 needs 16 pixels.
    if (!(w >= 1 && h >= 1) || w > platform::media::CVPixelBuffer::kMaxSide || h > platform::media::CVPixelBuffer::kMaxSide) {
        return nullptr;
    }
    auto pixels = platform::media::CVPixelBuffer::create(static_cast<int>(w), static_cast<int>(h),
                                                         platform::media::kCVPixelFormatType_32BGRA);
    if (!pixels) return nullptr;
    CGContext context(pixels);
    if (scale != 1) context.concatCTM(CGAffineTransform::makeScale(scale, scale));
    UIGraphicsPushContext(context);
    if (actions) actions(context);
    UIGraphicsPopContext();
    return std::make_shared<UIImage>(pixels, scale);
}

}  // namespace platform::uikit
