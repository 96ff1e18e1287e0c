#pragma once

#include <memory>

#include "platform/coreimage/CGImage.h"
#include "platform/coreimage/CIImage.h"

namespace platform::coreimage {

// Renders images into bitmaps. Stateless; any thread.
class CIContext {
 public:
  CIContext() = default;
  // The part `rect` of the image as an 8-bit bitmap (BGRA, or one-component for a mask); nothing
  // for an empty rectangle.
  std::shared_ptr<CGImage> createCGImage(const CIImage& image, CGRect rect) const;
  // A new BGRA pixel buffer of the image (CIImage::toPixelBuffer()).
  std::shared_ptr<media::CVPixelBuffer> render(const CIImage& image) const { return image.toPixelBuffer(); }
};

}  // namespace platform::coreimage
