#include "platform/coreimage/CGImage.h"

namespace platform::coreimage {

std::shared_ptr<CGImage> CGImage::create(const cv::Mat& pixels) {
  if (pixels.empty() || (pixels.type() != CV_8UC4 && pixels.type() != CV_8UC1)) return nullptr;
  return std::shared_ptr<CGImage>(new CGImage(pixels.clone()));
}

std::shared_ptr<CGImage> CGImage::create(const std::shared_ptr<media::CVPixelBuffer>& pixelBuffer) {
  if (!pixelBuffer || pixelBuffer->isPlanar()) return nullptr;
  int type = -1;
  if (pixelBuffer->pixelFormatType() == media::kCVPixelFormatType_32BGRA) type = CV_8UC4;
  if (pixelBuffer->pixelFormatType() == media::kCVPixelFormatType_OneComponent8) type = CV_8UC1;
  if (type < 0) return nullptr;
  media::CVPixelBufferLock lock(*pixelBuffer, media::CVPixelBufferLockFlags::readOnly);
  const cv::Mat view(pixelBuffer->height(), pixelBuffer->width(), type,
                     const_cast<uint8_t*>(std::as_const(*pixelBuffer).baseAddress()), pixelBuffer->bytesPerRow());
  return create(view);
}

media::OSStatus VTCreateCGImageFromCVPixelBuffer(const std::shared_ptr<media::CVPixelBuffer>& pixelBuffer,
                                                 std::shared_ptr<CGImage>* out) {
  auto image = CGImage::create(pixelBuffer);
  if (out) *out = image;
  return image ? media::noErr : media::kCMFormatDescriptionError_InvalidParameter;
}

}  // namespace platform::coreimage
