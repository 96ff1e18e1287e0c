#pragma once
// The image steps the background-blur routes share.

#include <memory>
#include <mutex>
#include <optional>

#include "platform/coreimage/CIImage.h"
#include "platform/dispatch/ThreadAnnotations.h"

namespace olvex::callmodule {

// The strong blur of the background copy.
inline constexpr double kBackgroundBlurSigma = 30.0;

// The image with its edges extended, a Gaussian blur of radius 3, a gamma of power 0.5, cropped back
// to its extent. Nothing when a step fails.
std::optional<platform::coreimage::CIImage> applyBlurAndGamma(const platform::coreimage::CIImage& image);

// The image clamped to its extent, blurred with kBackgroundBlurSigma and cropped back to its extent.
std::optional<platform::coreimage::CIImage> blurredBackground(const platform::coreimage::CIImage& image);

// The depth route's blur of one BGRA camera frame: the mask from the depth map (a Gaussian blur of
// radius 3, gamma 0.5, bicubic scale to the frame's width, threshold), the background reduced by a
// box filter, blurred with what is left of kBackgroundBlurSigma at that size and scaled back
// bilinearly straight into the output buffer, and the frame copied over it where the mask is white
// (the threshold's mask is white or black, so the blend takes either the frame or the background).
// The same steps as applyBlurAndGamma(), blurredBackground() and CIBlendWithMask, without their
// intermediate images: the scratch matrices are made once per size and reused, and output buffers
// come from a small pool that each buffer returns to when its last holder lets go of it.
// Thread-safe (one frame at a time; a second caller waits).
class DepthBlurRenderer {
 public:
  DepthBlurRenderer();
  ~DepthBlurRenderer();
  DepthBlurRenderer(const DepthBlurRenderer&) = delete;
  DepthBlurRenderer& operator=(const DepthBlurRenderer&) = delete;

  // A BGRA buffer of the frame's size (IOSurface-backed, as the image layer's renders are); null
  // when the frame is not BGRA, the depth map not one float value per pixel, or a size is unusable.
  std::shared_ptr<platform::media::CVPixelBuffer> render(const cv::Mat& frame, const cv::Mat& depth, double threshold);

  // Output buffers waiting in the pool for reuse (for tests).
  size_t pooledBuffers() const;

 private:
  struct Pool;
  std::shared_ptr<platform::media::CVPixelBuffer> takeBuffer(int width, int height);

  platform::Mutex mutex_;  // one frame at a time
  cv::Mat depthBlurred_ GUARDED_BY(mutex_);
  cv::Mat depthScaled_ GUARDED_BY(mutex_);
  cv::Mat mask_ GUARDED_BY(mutex_);
  cv::Mat reduced_ GUARDED_BY(mutex_);
  cv::Mat reducedBlurred_ GUARDED_BY(mutex_);
  const std::shared_ptr<Pool> pool_;
};

}  // namespace olvex::callmodule
