#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "platform/media/CVPixelBuffer.h"

namespace platform::coreimage {

class CGImage;

// An image's extent: its size in pixels from the origin.
struct CGRect {
  int width = 0;
  int height = 0;
  bool operator==(const CGRect&) const = default;
};

// An image for the named filters of this layer. It holds pixels at once (no lazy graph): 8-bit
// BGRA (CV_8UC4), an 8-bit one-component mask (CV_8UC1) or 32-bit float values such as a depth map
// (CV_32FC1). Images are values: every operation gives a new image and leaves the receiver as it
// is; pixels may be shared with the source buffer, never written. Safe to read from any thread.
//
// Each image records the names of the steps that made it (recipe()), so that a chain of filters can
// be checked: "clampedToExtent", a filter's name with its number parameters
// ("CIGaussianBlur inputRadius=3"), "cropped", "scaled".
class CIImage {
 public:
  // A copy-free view of a BGRA, one-component 8-bit or float depth/disparity buffer (the buffer is
  // kept alive with the image); nothing for another format.
  static std::optional<CIImage> fromPixelBuffer(const std::shared_ptr<media::CVPixelBuffer>& buffer);
  static CIImage fromCGImage(const CGImage& image);
  // Pixels of one of the three kinds above; nothing for another type or an empty matrix.
  static std::optional<CIImage> fromMat(cv::Mat pixels);

  CGRect extent() const { return {pixels_.cols, pixels_.rows}; }
  const cv::Mat& pixels() const { return pixels_; }
  const std::vector<std::string>& recipe() const { return recipe_; }
  // The pixel buffer the image was made from (fromPixelBuffer()); null for any other image.
  std::shared_ptr<media::CVPixelBuffer> pixelBuffer() const { return isSource_ ? source_ : nullptr; }
  // Whether the edge pixels extend without end for the next filter (clampedToExtent()).
  bool isClamped() const { return clamped_; }

  // The same pixels, with their edges extended without end for the next filter.
  CIImage clampedToExtent() const;
  // The part inside `rect` (from the origin); also ends the clamping.
  CIImage cropped(CGRect rect) const;
  // Scaled per axis with bilinear sampling to round(width * sx) x round(height * sy), at least 1x1.
  CIImage transformedByScale(double sx, double sy) const;

  // A new IOSurface-backed 32-bit BGRA buffer of the image's extent (masks and values become grey, values clamped to
  // 0...1); nothing when the buffer cannot be made.
  std::shared_ptr<media::CVPixelBuffer> toPixelBuffer() const;

  // For the filters of this layer.
  CIImage withPixels(cv::Mat pixels, std::string step) const;

 private:
  CIImage(cv::Mat pixels, std::vector<std::string> recipe, std::shared_ptr<media::CVPixelBuffer> source)
      : pixels_(std::move(pixels)), recipe_(std::move(recipe)), source_(std::move(source)), isSource_(source_ != nullptr) {}

  cv::Mat pixels_;
  std::vector<std::string> recipe_;
  // The wrapped pixel buffer (keeps its memory alive), and whether this image is still all of it.
  std::shared_ptr<media::CVPixelBuffer> source_;
  bool isSource_ = false;
  bool clamped_ = false;
};

}  // namespace platform::coreimage
