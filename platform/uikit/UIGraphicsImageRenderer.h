#pragma once
// Makes a still image by drawing into a fresh transparent bitmap of a given size, one pixel per
// point, as the platform's image renderer with its default format does. Safe on any thread: each
// call draws into its own context, current on the calling thread while the block runs. What is
// drawn turns the pixels it covers opaque (see CGContext); the rest stays transparent.

#include <functional>
#include <memory>

#include "platform/uikit/CGGeometry.h"

namespace platform::uikit {

class CGContext;
class UIImage;

// How a renderer makes its images: `scale` pixels per point (one by default).
struct UIGraphicsImageRendererFormat {
    CGFloat scale = 1;
    static UIGraphicsImageRendererFormat defaultFormat() { return {}; }
};

class UIGraphicsImageRenderer {
public:
    explicit UIGraphicsImageRenderer(CGSize size, UIGraphicsImageRendererFormat format = {})
        : size_(size), format_(format) {}

    CGSize size() const { return size_; }
    const UIGraphicsImageRendererFormat& format() const { return format_; }
    // The image drawn by `actions` in points: its bitmap has size x scale pixels (rounded up) and the
    // context maps points to pixels. Null when that rounds to no pixels, is too large for a pixel
    // buffer, or the scale is not a positive finite number.
    std::shared_ptr<UIImage> image(const std::function<void(CGContext&)>& actions) const;

private:
    CGSize size_;
    UIGraphicsImageRendererFormat format_;
};

}  // namespace platform::uikit
