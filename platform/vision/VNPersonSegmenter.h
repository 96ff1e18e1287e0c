#pragma once

#include <exception>
#include <memory>

#include "platform/coreimage/CGImage.h"
#include "platform/media/CVPixelBuffer.h"

namespace platform::vision {

// What computes a person mask for an image. No segmentation model exists on Linux: unless one is
// installed (tests install fixed masks and failures), every request fails with VNError
// "Person segmentation is not available".
class VNPersonSegmenter {
 public:
  struct Result {
    // An 8-bit one-component mask (white on the person), of any size; or null.
    std::shared_ptr<media::CVPixelBuffer> mask;
    // Null when segmentation ran.
    std::exception_ptr error;
  };
  virtual ~VNPersonSegmenter() = default;
  // Called on the requesting thread, one request at a time per request object.
  virtual Result segment(const coreimage::CGImage& image, int qualityLevel) = 0;

  // The segmenter of the process; null when none is installed. Any thread.
  static std::shared_ptr<VNPersonSegmenter> installed();
  static void install(std::shared_ptr<VNPersonSegmenter> segmenter);
};

// For tests: installs a segmenter for the life of the object, then restores the previous one.
class ScopedVNPersonSegmenter {
 public:
  explicit ScopedVNPersonSegmenter(std::shared_ptr<VNPersonSegmenter> segmenter);
  ~ScopedVNPersonSegmenter();
  ScopedVNPersonSegmenter(const ScopedVNPersonSegmenter&) = delete;
  ScopedVNPersonSegmenter& operator=(const ScopedVNPersonSegmenter&) = delete;

 private:
  std::shared_ptr<VNPersonSegmenter> previous_;
};

}  // namespace platform::vision
