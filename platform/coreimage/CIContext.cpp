/*
 * Crops first, then scales float masks by 255 with saturation, so 0.2 becomes 51 and 1.5 becomes
 * 255; other pixels go to CGImage::create() unscaled.
 */
#include "platform/coreimage/CIContext.h"

#include <opencv2/imgproc.hpp>

namespace platform::coreimage {

std::shared_ptr<CGImage> CIContext::createCGImage(const CIImage& image, CGRect rect) const {
  const CIImage part = image.cropped(rect);
  const cv::Mat& pixels = part.pixels();
  if (pixels.empty()) return nullptr;
  if (pixels.type() == CV_32FC1) {
    cv::Mat grey;
    pixels.convertTo(grey, CV_8U, 255.0);
    return CGImage::create(grey);
  }
  return CGImage::create(pixels);
}

}  // namespace platform::coreimage
