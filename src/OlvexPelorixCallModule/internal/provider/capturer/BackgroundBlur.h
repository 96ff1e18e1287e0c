#pragma once
// The image steps the background-blur routes share.

#include <optional>

#include "platform/coreimage/CIImage.h"

namespace olvex::callmodule {

// The strong blur of the background copy.
inline constexpr double kBackgroundBlurSigma = 30.0;

// The image with its edges extended, a Gaussian blur of radius 3, a gamma of power 0.5, cropped back
// to its extent. Nothing when a step fails.
std::optional<platform::coreimage::CIImage> applyBlurAndGamma(const platform::coreimage::CIImage& image);

// The image clamped to its extent, blurred with kBackgroundBlurSigma and cropped back to its extent.
std::optional<platform::coreimage::CIImage> blurredBackground(const platform::coreimage::CIImage& image);

}  // namespace olvex::callmodule
