/*
 * Copies pixels into immutable images and draws them out again into new pixel buffers. Both
 * create() forms end in a clone, so an image never shares memory with its source. toPixelBuffer()
 * maps colour space and alpha info to a byte layout, checks that against the buffer's format, then
 * writes the channels straight into the buffer.
 */
#include "platform/coreimage/CGImage.h"

#include <opencv2/imgproc.hpp>

#include "platform/media/PixelFormat.h"

namespace platform::coreimage {

std::shared_ptr<CGImage> CGImage::create(const cv::Mat& pixels) {
  if (pixels.empty() || (pixels.type() != CV_8UC4 && pixels.type() != CV_8UC1)) return nullptr;
  return std::shared_ptr<CGImage>(new CGImage(pixels.clone()));
}

std::shared_ptr<CGImage> CGImage::create(const std::shared_ptr<media::CVPixelBuffer>& pixelBuffer) {
  if (!pixelBuffer || pixelBuffer->isPlanar()) return nullptr;
  // The marker for an unsupported format is -1 because CV_8UC1 is itself 0.
  int type = -1;
  if (pixelBuffer->pixelFormatType() == media::kCVPixelFormatType_32BGRA) type = CV_8UC4;
  if (pixelBuffer->pixelFormatType() == media::kCVPixelFormatType_OneComponent8) type = CV_8UC1;
  if (type < 0) return nullptr;
  media::CVPixelBufferLock lock(*pixelBuffer, media::CVPixelBufferLockFlags::readOnly);
  // The view borrows the buffer's memory, with bytesPerRow() as its step so that padded rows line
  // up. create() clones it before the lock is released, and nothing writes through the const_cast
  // pointer.
  const cv::Mat view(pixelBuffer->height(), pixelBuffer->width(), type,
                     const_cast<uint8_t*>(std::as_const(*pixelBuffer).baseAddress()), pixelBuffer->bytesPerRow());
  return create(view);
}

namespace {

// The byte layout of an 8-bit-per-component bitmap context.
enum class ContextLayout { grey, argb, rgba };

// The layout a bitmap context has with this colour space and alpha info; nothing for the
// combinations a bitmap context refuses (straight alpha, RGB without an alpha or skip byte, grey
// with alpha, no colour space).
std::optional<ContextLayout> contextLayout(const CGColorSpace* colorSpace, CGImageAlphaInfo alphaInfo) {
  if (!colorSpace) return std::nullopt;
  if (colorSpace->model() == CGColorSpaceModel::monochrome) {
    if (alphaInfo == CGImageAlphaInfo::none) return ContextLayout::grey;
    return std::nullopt;
  }
  switch (alphaInfo) {
    case CGImageAlphaInfo::premultipliedFirst:
    case CGImageAlphaInfo::noneSkipFirst: return ContextLayout::argb;
    case CGImageAlphaInfo::premultipliedLast:
    case CGImageAlphaInfo::noneSkipLast: return ContextLayout::rgba;
    default: return std::nullopt;
  }
}

// The context layout whose bytes are exactly the pixel format's; nothing for the other formats.
std::optional<ContextLayout> formatLayout(media::OSType pixelFormatType) {
  if (pixelFormatType == media::kCVPixelFormatType_32ARGB) return ContextLayout::argb;
  if (pixelFormatType == media::kCVPixelFormatType_32RGBA) return ContextLayout::rgba;
  if (pixelFormatType == media::kCVPixelFormatType_OneComponent8) return ContextLayout::grey;
  return std::nullopt;
}

}  // namespace

std::shared_ptr<media::CVPixelBuffer> CGImage::toPixelBuffer(media::OSType pixelFormatType,
                                                             const std::shared_ptr<CGColorSpace>& colorSpace,
                                                             CGImageAlphaInfo alphaInfo) const {
  auto buffer = media::CVPixelBuffer::create(width(), height(), pixelFormatType);
  if (!buffer) return nullptr;
  const auto layout = contextLayout(colorSpace.get(), alphaInfo);
  // A format without a layout, such as 32BGRA, gives an empty optional, which differs from the
  // layout and is refused. RGB with premultipliedLast means rgba, so a 32ARGB buffer is refused
  // too.
  if (!layout || buffer->isPlanar() || formatLayout(pixelFormatType) != layout) return nullptr;

  media::CVPixelBufferLock lock(*buffer, media::CVPixelBufferLockFlags::readWrite);
  const bool grey = *layout == ContextLayout::grey;
  // Wraps the buffer's own memory. Size and type must match what copyTo() and cvtColor() produce,
  // or they would allocate a new matrix and leave the buffer unwritten.
  cv::Mat target(height(), width(), grey ? CV_8UC1 : CV_8UC4, buffer->baseAddress(), buffer->bytesPerRow());
  if (grey) {
    if (pixels_.type() == CV_8UC1) {
      pixels_.copyTo(target);
    } else {
      cv::cvtColor(pixels_, target, cv::COLOR_BGRA2GRAY);
    }
    return buffer;
  }
  cv::Mat bgra;
  if (pixels_.type() == CV_8UC1) {
    cv::cvtColor(pixels_, bgra, cv::COLOR_GRAY2BGRA);
  } else {
    // Shares the memory of pixels_ without a copy, so bgra must only be read.
    bgra = pixels_;
  }
  const bool skip = alphaInfo == CGImageAlphaInfo::noneSkipFirst || alphaInfo == CGImageAlphaInfo::noneSkipLast;
  // Source channels B, G, R, A (0..3) into the target's byte order.
  const int argb[] = {3, 0, 2, 1, 1, 2, 0, 3};
  // Read as pairs of source and target channel: 2 to 0 puts red first, 1 to 1 keeps green, 0 to 2
  // moves blue, 3 to 3 keeps alpha.
  const int rgba[] = {2, 0, 1, 1, 0, 2, 3, 3};
  cv::mixChannels(&bgra, 1, &target, 1, *layout == ContextLayout::argb ? argb : rgba, 4);
  if (skip) {
    // Replaces the alpha copied by mixChannels(): for x = 2 that is byte 8 in argb and byte 11 in
    // rgba.
    const int alphaByte = *layout == ContextLayout::argb ? 0 : 3;
    for (int row = 0; row < target.rows; ++row) {
      auto* p = target.ptr<uint8_t>(row);
      for (int x = 0; x < target.cols; ++x) p[4 * x + alphaByte] = 255;
    }
  }
  return buffer;
}

media::OSStatus VTCreateCGImageFromCVPixelBuffer(const std::shared_ptr<media::CVPixelBuffer>& pixelBuffer,
                                                 std::shared_ptr<CGImage>* out) {
  auto image = CGImage::create(pixelBuffer);
  // On failure this also resets the caller's pointer to null.
  if (out) *out = image;
  return image ? media::noErr : media::kCMFormatDescriptionError_InvalidParameter;
}

}  // namespace platform::coreimage
