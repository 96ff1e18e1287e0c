/*
 * Keeps one person segmenter for the whole process and runs segmentation requests through it.
 * perform() takes the installed segmenter, calls it for each request in turn and stores the mask
 * in the request, where results() can read it from another thread. The segmenter slot and each
 * request have their own mutex, and none is held while the segmenter works.
 */
#include <mutex>

#include "platform/vision/VNError.h"
#include "platform/vision/VNGeneratePersonSegmentationRequest.h"
#include "platform/vision/VNImageRequestHandler.h"
#include "platform/vision/VNPersonSegmenter.h"

namespace platform::vision {

namespace {
std::mutex& segmenterMutex() {
  static std::mutex mutex;
  return mutex;
}
// Hands out a bare reference, so callers hold segmenterMutex() for as long as they use it.
std::shared_ptr<VNPersonSegmenter>& segmenterSlot() {
  static std::shared_ptr<VNPersonSegmenter> segmenter;
  return segmenter;
}
}  // namespace

std::shared_ptr<VNPersonSegmenter> VNPersonSegmenter::installed() {
  std::lock_guard lock(segmenterMutex());
  return segmenterSlot();
}

void VNPersonSegmenter::install(std::shared_ptr<VNPersonSegmenter> segmenter) {
  std::lock_guard lock(segmenterMutex());
  segmenterSlot() = std::move(segmenter);
}

// The previous segmenter is saved before the new one replaces it. Nested scopes must end in
// reverse order, or an outer one restores the wrong segmenter.
ScopedVNPersonSegmenter::ScopedVNPersonSegmenter(std::shared_ptr<VNPersonSegmenter> segmenter)
    : previous_(VNPersonSegmenter::installed()) {
  VNPersonSegmenter::install(std::move(segmenter));
}

ScopedVNPersonSegmenter::~ScopedVNPersonSegmenter() { VNPersonSegmenter::install(std::move(previous_)); }

VNGeneratePersonSegmentationRequest::QualityLevel VNGeneratePersonSegmentationRequest::qualityLevel() const {
  std::lock_guard lock(mutex_);
  return quality_;
}
void VNGeneratePersonSegmentationRequest::setQualityLevel(QualityLevel level) {
  std::lock_guard lock(mutex_);
  quality_ = level;
}
media::OSType VNGeneratePersonSegmentationRequest::outputPixelFormat() const {
  std::lock_guard lock(mutex_);
  return format_;
}
void VNGeneratePersonSegmentationRequest::setOutputPixelFormat(media::OSType format) {
  std::lock_guard lock(mutex_);
  format_ = format;
}
std::vector<std::shared_ptr<VNPixelBufferObservation>> VNGeneratePersonSegmentationRequest::results() const {
  std::lock_guard lock(mutex_);
  return results_;
}
void VNGeneratePersonSegmentationRequest::setResults(std::vector<std::shared_ptr<VNPixelBufferObservation>> results) {
  std::lock_guard lock(mutex_);
  results_ = std::move(results);
}

std::exception_ptr VNImageRequestHandler::perform(
    const std::vector<std::shared_ptr<VNGeneratePersonSegmentationRequest>>& requests) {
  std::exception_ptr first;
  // Taken once, so every request in the call uses the same segmenter, and it stays alive even if
  // another is installed meanwhile.
  const auto segmenter = VNPersonSegmenter::installed();
  for (const auto& request : requests) {
    if (!request) continue;
    // Old results go first, so a failure can't leave an earlier mask behind.
    request->setResults({});
    std::exception_ptr error;
    if (!image_) {
      error = std::make_exception_ptr(VNError(VNError::Code::requestFailed, "No image to perform the request on"));
    } else if (!segmenter) {
      error = std::make_exception_ptr(VNError(VNError::Code::unsupportedRequest,
                                              "Person segmentation is not available"));
    } else {
      // An exception from the segmenter becomes this request's error, and the loop goes on.
      // Neither error nor mask counts as success with empty results.
      try {
        auto result = segmenter->segment(*image_, static_cast<int>(request->qualityLevel()));
        error = result.error;
        if (!error && result.mask) {
          request->setResults({std::make_shared<VNPixelBufferObservation>(result.mask)});
        }
      } catch (...) {
        error = std::current_exception();
      }
    }
    if (error && !first) first = error;
  }
  return first;
}

}  // namespace platform::vision
