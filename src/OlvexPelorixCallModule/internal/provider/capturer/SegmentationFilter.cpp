/*
 * Turns a camera frame and a ready-made background into one blended image, in two stages on two
 * threads. The caller's thread runs the person segmentation, wraps the mask as an image and works
 * out its scale; the main queue then builds the blend and calls the handler. A true result
 * therefore means only that a blend was queued, since the blend can still fail later.
 */
#include "OlvexPelorixCallModule/internal/provider/capturer/SegmentationFilter.h"

#include "Pelorix/Support/Loggable.h"
#include "platform/coreimage/CIFilter.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/vision/VNImageRequestHandler.h"

namespace olvex::callmodule {

using platform::coreimage::CGImage;
using platform::coreimage::CIImage;
using platform::vision::VNGeneratePersonSegmentationRequest;

SegmentationFilter::SegmentationFilter()
    : segmentationRequest_(std::make_shared<VNGeneratePersonSegmentationRequest>()) {
  segmentationRequest_->setQualityLevel(VNGeneratePersonSegmentationRequest::QualityLevel::balanced);
  segmentationRequest_->setOutputPixelFormat(platform::media::kCVPixelFormatType_OneComponent8);
}

bool SegmentationFilter::applyFilter(const std::shared_ptr<CGImage>& image, const CIImage& background,
                                     RenderHandler handler) {
  if (!segmentationRequest_ || !image) return false;
  platform::vision::VNImageRequestHandler requestHandler(image);
  // A failed perform leaves the request without results, which is what is looked at.
  (void)requestHandler.perform({segmentationRequest_});
  // The results live on the shared request, so a second overlapping call could replace them before
  // they are read here.
  const auto results = segmentationRequest_->results();
  if (results.empty() || !results.front()) return false;
  std::shared_ptr<CGImage> mask;
  if (platform::coreimage::VTCreateCGImageFromCVPixelBuffer(results.front()->pixelBuffer(), &mask) !=
      platform::media::noErr) {
    return false;
  }
  return applyBackgroundMask(image, mask, background, std::move(handler));
}

bool SegmentationFilter::applyBackgroundMask(const std::shared_ptr<CGImage>& image,
                                             const std::shared_ptr<CGImage>& mask, const CIImage& background,
                                             RenderHandler handler) {
  // Rejecting an empty mask also keeps the two divisions below from dividing by zero.
  if (!image || !mask || mask->width() < 1 || mask->height() < 1) return false;
  const CIImage camera = CIImage::fromCGImage(*image);
  const CIImage maskImage = CIImage::fromCGImage(*mask);
  // Each axis has its own factor because the mask's shape may differ from the image's: a 1920 x
  // 1080 image with a 1024 x 768 mask gives 1.875 and 1.40625.
  const double sx = double(camera.extent().width) / maskImage.extent().width;
  const double sy = double(camera.extent().height) / maskImage.extent().height;
  const CIImage scaledMask = maskImage.transformedByScale(sx, sy);
  // Everything is captured by value, the warning flag through its shared pointer and not through
  // `this`, because the block runs after this call has returned.
  platform::dispatch::DispatchQueue::main()->async([camera, scaledMask, background, handler = std::move(handler),
                                                    blendFailureWarned = blendFailureWarned_] {
    auto filter = platform::coreimage::CIFilter::filterWithName("CIBlendWithMask");
    std::optional<CIImage> output;
    if (filter) {
      filter->setValue(platform::coreimage::kCIInputBackgroundImageKey, background);
      filter->setValue(platform::coreimage::kCIInputImageKey, camera);
      filter->setValue(platform::coreimage::kCIInputMaskImageKey, scaledMask);
      output = filter->outputImage();
    }
    // A failed blend has nothing to send: the camera image itself would show the background.
    if (!output) {
      // exchange() returns the previous value, so just the first failure sees false and logs.
      if (!blendFailureWarned->exchange(true)) {
        pelorix::sdk::logFor<SegmentationFilter>("Background blend failed: frames are dropped until it works",
                                                 pelorix::sdk::LogLevel::warning);
      }
      return;
    }
    handler(*output);
  });
  return true;
}

}  // namespace olvex::callmodule
