#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/media/CVPixelBuffer.h"
#include "platform/media/PixelFormat.h"

namespace platform::vision {

// One result of a request that produces an image: the image as a pixel buffer.
class VNPixelBufferObservation {
 public:
  explicit VNPixelBufferObservation(std::shared_ptr<media::CVPixelBuffer> pixelBuffer)
      : pixelBuffer_(std::move(pixelBuffer)) {}
  const std::shared_ptr<media::CVPixelBuffer>& pixelBuffer() const { return pixelBuffer_; }

 private:
  std::shared_ptr<media::CVPixelBuffer> pixelBuffer_;
};

// Asks for a mask of the people in an image. Performed by VNImageRequestHandler; results() then
// holds the mask observation (empty after a failure). Reusable; one perform at a time. Settings and
// results may be read from any thread.
class VNGeneratePersonSegmentationRequest {
 public:
  enum class QualityLevel : int { accurate = 0, balanced = 1, fast = 2 };

  QualityLevel qualityLevel() const;
  void setQualityLevel(QualityLevel level);
  media::OSType outputPixelFormat() const;
  void setOutputPixelFormat(media::OSType format);
  std::vector<std::shared_ptr<VNPixelBufferObservation>> results() const;

  // For the handler.
  void setResults(std::vector<std::shared_ptr<VNPixelBufferObservation>> results);

 private:
  mutable platform::Mutex mutex_;
  QualityLevel quality_ GUARDED_BY(mutex_) = QualityLevel::accurate;
  media::OSType format_ GUARDED_BY(mutex_) = media::kCVPixelFormatType_OneComponent8;
  std::vector<std::shared_ptr<VNPixelBufferObservation>> results_ GUARDED_BY(mutex_);
};

}  // namespace platform::vision
