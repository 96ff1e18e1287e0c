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

// How far a person mask's edge may lie past the person, in pixels of the mask as it was made. The
// depth mask is the depth map blurred (radius 3) and thresholded below the middle of near and far,
// so it spreads past a depth edge: by one to two map pixels along a straight or convex edge, and by
// up to about the blur's radius where the edge turns inward (the neck); a segmentation mask is a
// grid of person/background cells stretched over the frame, so its edge is off by up to a cell.
inline constexpr double kDepthMaskEdgeReach = 3.0;
inline constexpr double kSegmentationMaskEdgeReach = 1.0;
// The width, in mask pixels, of the ramp from the blurred background to the sharp frame, which lies
// wholly inside the mask's edge less its reach.
inline constexpr double kMaskEdgeFeather = 1.0;

// The blend weights of a person mask at the frame's size (8-bit, white on the person; soft values
// allowed): 0 outside the mask's half level and within `inset` frame pixels inside it, rising
// linearly to the mask's own value over the next `feather` pixels in. Where the mask took a strip of
// background for the person, the sharp frame does not show, so the background stays hidden up to
// the person's outline. `distance` is scratch (kept to spare an allocation per frame).
void insetMaskEdge(const cv::Mat& mask, double inset, double feather, cv::Mat& distance, cv::Mat& weights);
// The same on a mask image (one-component, BGRA read as grey, or values 0...1); nothing for an
// empty mask.
std::optional<platform::coreimage::CIImage> insetMaskEdge(const platform::coreimage::CIImage& mask, double inset,
                                                           double feather);

// The depth route's blur of one BGRA camera frame: the mask from the depth map (a Gaussian blur of
// radius 3, gamma 0.5, bicubic scale to the frame's width, threshold), the background reduced by a
// box filter, blurred with what is left of kBackgroundBlurSigma at that size and scaled back
// bilinearly straight into the output buffer, and the frame blended over it through the mask's
// weights inset by its reach (insetMaskEdge() with kDepthMaskEdgeReach and kMaskEdgeFeather map
// pixels): copied where the weight is full, mixed on the ramp, and the background outside it.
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
  cv::Mat distance_ GUARDED_BY(mutex_);
  cv::Mat weights_ GUARDED_BY(mutex_);
  cv::Mat reduced_ GUARDED_BY(mutex_);
  cv::Mat reducedBlurred_ GUARDED_BY(mutex_);
  const std::shared_ptr<Pool> pool_;
};

}  // namespace olvex::callmodule
