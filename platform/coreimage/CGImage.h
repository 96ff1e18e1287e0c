#pragma once

#include <memory>

#include <opencv2/core.hpp>

#include "platform/media/CMSampleBuffer.h"
#include "platform/media/CVPixelBuffer.h"

namespace platform::coreimage {

// A bitmap image: 8-bit BGRA or 8-bit one-component, owning a copy of its pixels. Immutable; safe to
// read from any thread.
class CGImage {
 public:
  // Nothing unless the matrix is CV_8UC4 or CV_8UC1 and not empty. The pixels are copied.
  static std::shared_ptr<CGImage> create(const cv::Mat& pixels);
  // The image of a BGRA or one-component 8-bit pixel buffer; nothing for another format.
  static std::shared_ptr<CGImage> create(const std::shared_ptr<media::CVPixelBuffer>& pixelBuffer);

  int width() const { return pixels_.cols; }
  int height() const { return pixels_.rows; }
  const cv::Mat& pixels() const { return pixels_; }

 private:
  explicit CGImage(cv::Mat pixels) : pixels_(std::move(pixels)) {}
  cv::Mat pixels_;
};

// The video toolbox conversion: noErr and the image, or kCMFormatDescriptionError_InvalidParameter
// and nothing for a null buffer or a format other than BGRA and one-component 8-bit.
media::OSStatus VTCreateCGImageFromCVPixelBuffer(const std::shared_ptr<media::CVPixelBuffer>& pixelBuffer,
                                                 std::shared_ptr<CGImage>* out);

}  // namespace platform::coreimage
