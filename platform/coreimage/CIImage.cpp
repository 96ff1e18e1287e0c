/*
 * Wraps, derives and exports image values around a cv::Mat. Factories either view foreign memory
 * or take a matrix of an accepted type; the operations then copy the value, adjust its flags and
 * append a recipe step, or go through withPixels() for newly computed pixels. Clamping and
 * cropping share the same pixel memory, so a copy keeps its source buffer even once pixelBuffer()
 * stops reporting it.
 */
#include "platform/coreimage/CIImage.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "platform/coreimage/CGImage.h"

namespace platform::coreimage {

using media::CVPixelBuffer;

namespace {
bool isImageType(int type) { return type == CV_8UC4 || type == CV_8UC1 || type == CV_32FC1; }
}  // namespace

std::optional<CIImage> CIImage::fromPixelBuffer(const std::shared_ptr<CVPixelBuffer>& buffer) {
  if (!buffer || buffer->isPlanar()) return std::nullopt;
  int type = -1;
  switch (buffer->pixelFormatType()) {
    case media::kCVPixelFormatType_32BGRA: type = CV_8UC4; break;
    case media::kCVPixelFormatType_OneComponent8: type = CV_8UC1; break;
    case media::kCVPixelFormatType_DepthFloat32:
    case media::kCVPixelFormatType_DisparityFloat32:
    case media::kCVPixelFormatType_OneComponent32Float: type = CV_32FC1; break;
    default: return std::nullopt;
  }
  // The view never writes: the cast only satisfies cv::Mat's constructor.
  cv::Mat view(buffer->height(), buffer->width(), type, const_cast<uint8_t*>(std::as_const(*buffer).baseAddress()),
               buffer->bytesPerRow());
  // A cv::Mat over external memory does not own it, so the image must hold the buffer for as long
  // as the view exists.
  return CIImage(view, {}, buffer);
}

CIImage CIImage::fromCGImage(const CGImage& image) {
  // CGImage pixels are immutable, so sharing them is safe.
  return CIImage(image.pixels(), {}, nullptr);
}

std::optional<CIImage> CIImage::fromMat(cv::Mat pixels) {
  if (pixels.empty() || !isImageType(pixels.type())) return std::nullopt;
  return CIImage(std::move(pixels), {}, nullptr);
}

CIImage CIImage::withPixels(cv::Mat pixels, std::string step) const {
  auto recipe = recipe_;
  recipe.push_back(std::move(step));
  // The result starts unclamped and without a source buffer, so clamping lasts for one filter
  // only.
  return CIImage(std::move(pixels), std::move(recipe), nullptr);
}

CIImage CIImage::clampedToExtent() const {
  CIImage image = *this;
  image.isSource_ = false;
  image.recipe_.push_back("clampedToExtent");
  image.clamped_ = true;
  return image;
}

CIImage CIImage::cropped(CGRect rect) const {
  const int w = std::clamp(rect.width, 0, pixels_.cols);
  const int h = std::clamp(rect.height, 0, pixels_.rows);
  CIImage image = *this;
  // A crop to full size keeps the link to the source buffer; a smaller one no longer matches it.
  if (w != pixels_.cols || h != pixels_.rows) image.isSource_ = false;
  image.pixels_ = pixels_(cv::Rect(0, 0, w, h));
  image.recipe_.push_back("cropped");
  image.clamped_ = false;
  return image;
}

CIImage CIImage::transformedByScale(double sx, double sy) const {
  // The floor matters for tiny results: 3 pixels at 0.1 give 0.3, which rounds to 0 and becomes 1.
  const int w = std::max(1, static_cast<int>(std::lround(pixels_.cols * sx)));
  const int h = std::max(1, static_cast<int>(std::lround(pixels_.rows * sy)));
  cv::Mat out;
  cv::resize(pixels_, out, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
  return withPixels(std::move(out), "scaled");
}

std::shared_ptr<CVPixelBuffer> CIImage::toPixelBuffer() const {
  if (pixels_.empty()) return nullptr;
  auto buffer = CVPixelBuffer::create(pixels_.cols, pixels_.rows, media::kCVPixelFormatType_32BGRA,
                                      media::CVPixelBufferAttributes{.ioSurfaceProperties = true});
  if (!buffer) return nullptr;
  media::CVPixelBufferLock lock(*buffer, media::CVPixelBufferLockFlags::readWrite);
  // Size and type match what the conversions below produce, so OpenCV writes straight into the
  // buffer, honouring its row stride, instead of reallocating.
  cv::Mat target(buffer->height(), buffer->width(), CV_8UC4, buffer->baseAddress(), buffer->bytesPerRow());
  switch (pixels_.type()) {
    case CV_8UC4: pixels_.copyTo(target); break;
    case CV_8UC1: cv::cvtColor(pixels_, target, cv::COLOR_GRAY2BGRA); break;
    default: {
      cv::Mat grey;
      // For example, 0.5 becomes 127.5 and is stored as 128.
      pixels_.convertTo(grey, CV_8U, 255.0);  // saturates to 0...255
      cv::cvtColor(grey, target, cv::COLOR_GRAY2BGRA);
      break;
    }
  }
  return buffer;
}

}  // namespace platform::coreimage
