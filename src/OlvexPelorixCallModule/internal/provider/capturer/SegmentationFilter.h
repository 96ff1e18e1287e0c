#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "platform/coreimage/CGImage.h"
#include "platform/coreimage/CIImage.h"
#include "platform/vision/VNGeneratePersonSegmentationRequest.h"

namespace olvex::callmodule {

// Blends a camera image over its blurred copy through a person-segmentation mask. One person-
// segmentation request (balanced quality, 8-bit mask) serves every frame.
//
// Threads: applyFilter() runs the request synchronously on the caller's thread, one frame at a time
// (the camera's serial data queue); the blend and the handler run on the main queue.
class SegmentationFilter {
 public:
  // Receives the blended image on the main queue.
  using RenderHandler = std::function<void(const platform::coreimage::CIImage& image)>;

  SegmentationFilter();

  const std::shared_ptr<platform::vision::VNGeneratePersonSegmentationRequest>& segmentationRequest() const {
    return segmentationRequest_;
  }

  // Segments `image` and hands the blend of it over `background` to `handler`. False when nothing
  // will reach the handler for this frame: no request, the segmentation failed or gave no mask, or
  // the mask cannot be read; the caller then decides what the frame becomes.
  bool applyFilter(const std::shared_ptr<platform::coreimage::CGImage>& image,
                   const platform::coreimage::CIImage& background, RenderHandler handler);
  // The blend through `mask`, stretched per axis over the image, handed to `handler` on the main
  // queue. False without a mask or an image. When the blend itself fails on the main queue, the
  // handler is not called (the frame is dropped) and a warning is logged, once per filter.
  bool applyBackgroundMask(const std::shared_ptr<platform::coreimage::CGImage>& image,
                           const std::shared_ptr<platform::coreimage::CGImage>& mask,
                           const platform::coreimage::CIImage& background, RenderHandler handler);

 private:
  std::shared_ptr<platform::vision::VNGeneratePersonSegmentationRequest> segmentationRequest_;
  // Shared with the blends queued on the main queue, which may outlive the filter.
  std::shared_ptr<std::atomic<bool>> blendFailureWarned_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace olvex::callmodule
