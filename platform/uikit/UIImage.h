#pragma once
// A still image: premultiplied 32-bit BGRA pixels, one pixel per point. Encodes to and decodes
// from PNG (libpng, 8-bit RGBA, straight alpha).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/CVPixelBuffer.h"
#include "platform/uikit/CGGeometry.h"

namespace platform::uikit {

class UIImage {
public:
    // `pixels` must be a kCVPixelFormatType_32BGRA buffer (premultiplied alpha); `scale` pixels make
    // one point (a positive number).
    explicit UIImage(std::shared_ptr<platform::media::CVPixelBuffer> pixels, CGFloat scale = 1)
        : pixels_(std::move(pixels)), scale_(scale) {}

    // In points: the pixels divided by the scale.
    CGSize size() const {
        return {static_cast<CGFloat>(pixels_->width()) / scale_, static_cast<CGFloat>(pixels_->height()) / scale_};
    }
    CGFloat scale() const { return scale_; }

    // This image redrawn (stretched, bilinear) into a new one of `size` points at `scale` pixels per
    // point, through an image renderer of the default format with that scale. Null when the
    // renderer makes no image (no pixels, too large, a scale that is not positive).
    std::shared_ptr<UIImage> resized(CGSize size, CGFloat scale) const;
    const std::shared_ptr<platform::media::CVPixelBuffer>& pixels() const { return pixels_; }

    // Straight-alpha colour of one pixel as 0xAARRGGBB; 0 outside the image.
    uint32_t pixel(int x, int y) const;

    // PNG bytes; empty when encoding failed (with the reason in `error`).
    std::vector<uint8_t> pngData(std::string* error = nullptr) const;
    // Writes the PNG to a file; false with the reason in `error` when it cannot.
    bool writePNG(const std::string& path, std::string* error = nullptr) const;

    // Nothing, with the reason in `error`, for bytes that are not a PNG this layer can read.
    static std::shared_ptr<UIImage> fromPNGData(const std::vector<uint8_t>& data, std::string* error = nullptr);
    static std::shared_ptr<UIImage> fromPNGFile(const std::string& path, std::string* error = nullptr);

private:
    std::shared_ptr<platform::media::CVPixelBuffer> pixels_;
    CGFloat scale_ = 1;
};

}  // namespace platform::uikit
