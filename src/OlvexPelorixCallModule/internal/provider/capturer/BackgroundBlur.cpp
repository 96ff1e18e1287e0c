#include "OlvexPelorixCallModule/internal/provider/capturer/BackgroundBlur.h"

#include "platform/coreimage/CIFilter.h"

namespace olvex::callmodule {

using platform::coreimage::applyingFilter;
using platform::coreimage::CIImage;

std::optional<CIImage> applyBlurAndGamma(const CIImage& image) {
  auto blurred = applyingFilter(image.clampedToExtent(), "CIGaussianBlur", {{"inputRadius", 3.0}});
  if (!blurred) return std::nullopt;
  auto adjusted = applyingFilter(*blurred, "CIGammaAdjust", {{"inputPower", 0.5}});
  if (!adjusted) return std::nullopt;
  return adjusted->cropped(image.extent());
}

std::optional<CIImage> blurredBackground(const CIImage& image) {
  auto blurred = applyingFilter(image.clampedToExtent(), "CIGaussianBlur", {{"inputRadius", kBackgroundBlurSigma}});
  if (!blurred) return std::nullopt;
  return blurred->cropped(image.extent());
}

}  // namespace olvex::callmodule
