#pragma once

#include <memory>
#include <optional>

#include <opencv2/core.hpp>

#include "platform/coreimage/CGColorSpace.h"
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

  // A new pixel buffer of the image's size in `pixelFormatType`, drawn through a bitmap context of
  // 8 bits per component with the colour space and alpha layout given. Nothing when the buffer
  // cannot be made or when that context does not fit the pixel format: 32-bit ARGB takes an RGB
  // space with a "first" layout (premultiplied or skipped), 32-bit RGBA the "last" layouts, and
  // one-component 8-bit a grey space without alpha. Other formats (BGRA and ABGR, whose byte order
  // such a context cannot express, planar and wider formats) answer nothing. A skipped alpha byte
  // is written 255.
  std::shared_ptr<media::CVPixelBuffer> toPixelBuffer(media::OSType pixelFormatType,
                                                      const std::shared_ptr<CGColorSpace>& colorSpace,
                                                      CGImageAlphaInfo alphaInfo) const;

 private:
  explicit CGImage(cv::Mat pixels) : pixels_(std::move(pixels)) {}
  cv::Mat pixels_;
};

// The video toolbox conversion: noErr and the image, or kCMFormatDescriptionError_InvalidParameter
// and nothing for a null buffer or a format other than BGRA and one-component 8-bit.
media::OSStatus VTCreateCGImageFromCVPixelBuffer(const std::shared_ptr<media::CVPixelBuffer>& pixelBuffer,
                                                 std::shared_ptr<CGImage>* out);

}  // namespace platform::coreimage
