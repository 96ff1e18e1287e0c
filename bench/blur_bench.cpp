// The depth-mask background blur of one 1280x720 BGRA camera frame, beside the same steps done
// directly with OpenCV and libyuv into buffers made once: the mask from the depth map (blur, gamma,
// bicubic upscale, threshold), the background (box downscale, Gaussian blur of what is left of sigma
// 30, bilinear upscale) and the blend of the frame over it through the mask (the frame copied where
// the mask is white). Both on one core (OpenCV's own threads off). Goals: the blur within 1.2x of its floor, and 8 ms per frame on a
// quiet core (the median of five repetitions, judged on both).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>

#include <libyuv/scale_argb.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "OlvexPelorixCallModule/internal/provider/capturer/DepthCameraCapturer.h"
#include "platform/avfoundation/AVCaptureOutput.h"
#include "platform/avfoundation/SyntheticScene.h"
#include "platform/coreimage/CIImage.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// What one depth-route frame with the filter on blur costs: mask from the depth map, background
// blur, blend and the new pixel buffer handed to the callback.
void BM_DepthBlur720p(benchmark::State& st) {
  cv::setNumThreads(1);
  platform::avfoundation::SyntheticScene scene(kWidth, kHeight);
  const auto video = scene.pixelBuffer(1.0, platform::media::kCVPixelFormatType_32BGRA);
  const auto depth = platform::avfoundation::AVDepthData::fromMap(scene.depthMap(1.0));
  const auto image = *platform::coreimage::CIImage::fromPixelBuffer(video);
  auto capturer = olvex::callmodule::DepthCameraCapturer::create(platform::avfoundation::AVCaptureSessionPreset1280x720, false);
  capturer->setFilter(olvex::callmodule::FilterType::blur);
  int64_t delivered = 0;
  capturer->setDidCapture([&](const std::shared_ptr<platform::media::CVPixelBuffer>& buffer, auto) {
    benchmark::DoNotOptimize(buffer->baseAddress());
    ++delivered;
  });
  for (auto _ : st) capturer->syncedDataBufferHandler(image, depth, true);
  if (delivered != st.iterations()) st.SkipWithError("a frame was not delivered");
  cv::setNumThreads(-1);
}
BENCHMARK(BM_DepthBlur720p)->Unit(benchmark::kMillisecond)->Repetitions(5);

// The floor: the same steps on bare OpenCV and libyuv.
void BM_Floor_DepthBlur720p(benchmark::State& st) {
  cv::setNumThreads(1);
  platform::avfoundation::SyntheticScene scene(kWidth, kHeight);
  cv::Mat frame(kHeight, kWidth, CV_8UC4);
  scene.renderBGRA(1.0, frame.data, static_cast<int>(frame.step));
  // The depth map as the camera hands it over (disparity), as the blur above gets it.
  const auto depthBuffer = platform::avfoundation::AVDepthData::fromMap(scene.depthMap(1.0))->depthDataMap();
  const cv::Mat depth(depthBuffer->height(), depthBuffer->width(), CV_32FC1, depthBuffer->baseAddress(),
                      depthBuffer->bytesPerRow());
  // The background's reduction: a box average down by f, then sigma 30 less what the box took.
  constexpr double kSigma = 30.0;
  const int f = std::max(2, static_cast<int>(std::floor(kSigma / 4.0)));
  const cv::Size small((kWidth + f - 1) / f, (kHeight + f - 1) / f);
  const double remaining = std::sqrt(kSigma * kSigma / (double(f) * f) - 1.0 / 12.0);
  cv::Mat reduced(small, CV_8UC4), reducedBlurred(small, CV_8UC4);
  cv::Mat depthBlurred, depthScaled, mask, out(kHeight, kWidth, CV_8UC4);
  const double scale = static_cast<double>(kWidth) / depth.cols;
  for (auto _ : st) {
    // Mask.
    cv::GaussianBlur(depth, depthBlurred, cv::Size(0, 0), 3.0, 3.0, cv::BORDER_REPLICATE);
    cv::sqrt(cv::max(depthBlurred, 0.0), depthBlurred);
    cv::resize(depthBlurred, depthScaled, cv::Size(), scale, scale, cv::INTER_CUBIC);
    cv::compare(depthScaled, 0.9, mask, cv::CMP_GT);
    // Background.
    libyuv::ARGBScale(frame.data, static_cast<int>(frame.step), kWidth, kHeight, reduced.data,
                      static_cast<int>(reduced.step), small.width, small.height, libyuv::kFilterBox);
    cv::GaussianBlur(reduced, reducedBlurred, cv::Size(0, 0), remaining, remaining, cv::BORDER_REPLICATE);
    // Scaled back straight into the output, which then takes the frame where the mask is white.
    libyuv::ARGBScale(reducedBlurred.data, static_cast<int>(reducedBlurred.step), small.width, small.height, out.data,
                      static_cast<int>(out.step), kWidth, kHeight, libyuv::kFilterBilinear);
    frame.copyTo(out, mask);
    benchmark::DoNotOptimize(out.data);
  }
  cv::setNumThreads(-1);
}
BENCHMARK(BM_Floor_DepthBlur720p)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace
