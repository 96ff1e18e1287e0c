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

class UIGraphicsImageRenderer {
public:
    explicit UIGraphicsImageRenderer(CGSize size) : size_(size) {}

    CGSize size() const { return size_; }
    // The image drawn by `actions`; null when the size rounds to no pixels or is too large for a
    // pixel buffer.
    std::shared_ptr<UIImage> image(const std::function<void(CGContext&)>& actions) const;

private:
    CGSize size_;
};

}  // namespace platform::uikit
