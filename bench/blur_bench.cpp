// The depth-mask background blur of one 1280x720 BGRA camera frame against a bare OpenCV Gaussian
// blur of the same frame at sigma 30. Both on one core (OpenCV's own threads off); the goal for the
// blur is 8 ms per frame.
#include <benchmark/benchmark.h>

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
BENCHMARK(BM_DepthBlur720p)->Unit(benchmark::kMillisecond);

// The floor: OpenCV's Gaussian blur of the same frame at sigma 30 with replicated borders.
void BM_Floor_DepthBlur720p(benchmark::State& st) {
  cv::setNumThreads(1);
  platform::avfoundation::SyntheticScene scene(kWidth, kHeight);
  cv::Mat frame(kHeight, kWidth, CV_8UC4);
  scene.renderBGRA(1.0, frame.data, static_cast<int>(frame.step));
  cv::Mat out;
  for (auto _ : st) {
    cv::GaussianBlur(frame, out, cv::Size(0, 0), 30.0, 30.0, cv::BORDER_REPLICATE);
    benchmark::DoNotOptimize(out.data);
  }
  cv::setNumThreads(-1);
}
BENCHMARK(BM_Floor_DepthBlur720p)->Unit(benchmark::kMillisecond);

}  // namespace
