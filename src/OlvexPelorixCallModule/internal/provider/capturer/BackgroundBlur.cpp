#include "OlvexPelorixCallModule/internal/provider/capturer/BackgroundBlur.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <libyuv/scale_argb.h>
#include <opencv2/imgproc.hpp>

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

namespace {
// Output buffers kept for reuse at most (a frame or two may still be held by the encoder).
constexpr size_t kPooledBuffersMaximum = 3;
// The background's standard deviation left after the box reduction is at least this.
constexpr double kMinimumRemainingSigma = 0.5;
}  // namespace

struct DepthBlurRenderer::Pool {
  mutable platform::Mutex mutex;
  std::vector<std::shared_ptr<platform::media::CVPixelBuffer>> free GUARDED_BY(mutex);

  void giveBack(std::shared_ptr<platform::media::CVPixelBuffer> buffer) {
    std::lock_guard lock(mutex);
    if (free.size() < kPooledBuffersMaximum) free.push_back(std::move(buffer));
  }
};

DepthBlurRenderer::DepthBlurRenderer() : pool_(std::make_shared<Pool>()) {}
DepthBlurRenderer::~DepthBlurRenderer() = default;

size_t DepthBlurRenderer::pooledBuffers() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->free.size();
}

std::shared_ptr<platform::media::CVPixelBuffer> DepthBlurRenderer::takeBuffer(int width, int height) {
  std::shared_ptr<platform::media::CVPixelBuffer> buffer;
  {
    std::lock_guard lock(pool_->mutex);
    while (!pool_->free.empty() && !buffer) {
      auto candidate = std::move(pool_->free.back());
      pool_->free.pop_back();
      if (candidate->width() == width && candidate->height() == height) buffer = std::move(candidate);
    }
  }
  if (!buffer) {
    buffer = platform::media::CVPixelBuffer::create(width, height, platform::media::kCVPixelFormatType_32BGRA,
                                                    platform::media::CVPixelBufferAttributes{.ioSurfaceProperties = true});
    if (!buffer) return nullptr;
  }
  // The receiver holds the buffer through its own count; when the last holder lets go, the buffer
  // goes back to the pool (or is freed with it when the renderer is gone).
  platform::media::CVPixelBuffer* pixels = buffer.get();
  std::weak_ptr<Pool> pool = pool_;
  return std::shared_ptr<platform::media::CVPixelBuffer>(
      pixels, [pool, owner = std::move(buffer)](platform::media::CVPixelBuffer*) mutable {
        if (auto alive = pool.lock()) alive->giveBack(std::move(owner));
        owner.reset();
      });
}

std::shared_ptr<platform::media::CVPixelBuffer> DepthBlurRenderer::render(const cv::Mat& frame, const cv::Mat& depth,
                                                                          double threshold) {
  if (frame.type() != CV_8UC4 || depth.type() != CV_32FC1 || frame.empty() || depth.empty()) return nullptr;
  const int width = frame.cols, height = frame.rows;
  std::lock_guard lock(mutex_);

  // Mask: near (above the threshold after the gamma) is white.
  const double scale = static_cast<double>(width) / depth.cols;
  const double scaledWidth = std::round(depth.cols * scale);
  const double scaledHeight = std::round(depth.rows * scale);
  if (!(scaledWidth >= 1 && scaledHeight >= 1 && scaledWidth <= platform::media::CVPixelBuffer::kMaxSide &&
        scaledHeight <= platform::media::CVPixelBuffer::kMaxSide)) {
    return nullptr;
  }
  cv::GaussianBlur(depth, depthBlurred_, cv::Size(0, 0), 3.0, 3.0, cv::BORDER_REPLICATE);
  cv::max(depthBlurred_, 0.0, depthBlurred_);
  cv::sqrt(depthBlurred_, depthBlurred_);
  cv::resize(depthBlurred_, depthScaled_, cv::Size(static_cast<int>(scaledWidth), static_cast<int>(scaledHeight)), 0, 0,
             cv::INTER_CUBIC);
  cv::compare(depthScaled_, threshold, mask_, cv::CMP_GT);
  cv::Mat mask = mask_;
  if (mask.size() != frame.size()) {
    // A depth map of another aspect: beyond the mask counts as background.
    cv::Mat fitted = cv::Mat::zeros(frame.size(), CV_8UC1);
    const cv::Rect common(0, 0, std::min(width, mask.cols), std::min(height, mask.rows));
    mask(common).copyTo(fitted(common));
    mask = fitted;
  }

  // Background: a box average down by f (itself a blur of variance about f^2/12), the rest of the
  // blur at that size, and a bilinear scale back into the output buffer.
  const double sigma = kBackgroundBlurSigma;
  const int f = std::max(2, static_cast<int>(std::floor(sigma / 4.0)));
  const cv::Size small((width + f - 1) / f, (height + f - 1) / f);
  const double remaining = std::sqrt(std::max(kMinimumRemainingSigma * kMinimumRemainingSigma,
                                              sigma * sigma / (double(f) * f) - 1.0 / 12.0));
  reduced_.create(small, CV_8UC4);
  libyuv::ARGBScale(frame.data, static_cast<int>(frame.step), width, height, reduced_.data,
                    static_cast<int>(reduced_.step), small.width, small.height, libyuv::kFilterBox);
  cv::GaussianBlur(reduced_, reducedBlurred_, cv::Size(0, 0), remaining, remaining, cv::BORDER_REPLICATE);
  auto buffer = takeBuffer(width, height);
  if (!buffer) return nullptr;
  cv::Mat out(height, width, CV_8UC4, buffer->baseAddress(), buffer->bytesPerRow());
  libyuv::ARGBScale(reducedBlurred_.data, static_cast<int>(reducedBlurred_.step), small.width, small.height, out.data,
                    static_cast<int>(out.step), width, height, libyuv::kFilterBilinear);

  // Blend: the frame over the background where the mask is white.
  frame.copyTo(out, mask);
  return buffer;
}

}  // namespace olvex::callmodule
