#pragma once

#include <exception>
#include <memory>
#include <vector>

#include "platform/coreimage/CGImage.h"
#include "platform/vision/VNGeneratePersonSegmentationRequest.h"

namespace platform::vision {

// Performs requests on one image, synchronously on the calling thread.
class VNImageRequestHandler {
 public:
  explicit VNImageRequestHandler(std::shared_ptr<coreimage::CGImage> image) : image_(std::move(image)) {}

  // Runs each request with the installed segmenter: its mask becomes the request's one result.
  // Gives the first error (VNError without a segmenter or image, or the segmenter's own); a request
  // that fails or gives no mask is left without results. Null when all succeeded.
  std::exception_ptr perform(const std::vector<std::shared_ptr<VNGeneratePersonSegmentationRequest>>& requests);

 private:
  std::shared_ptr<coreimage::CGImage> image_;
};

}  // namespace platform::vision
