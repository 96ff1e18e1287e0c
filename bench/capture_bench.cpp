// The cost of one synthetic camera frame against copying a ready frame of the same size.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/avfoundation/SyntheticScene.h"
#include "platform/webrtc/RTCVideoFrameBuffer.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// What the camera's thread does per frame: an NV12 frame of the scene from its pool (a reused
// buffer gets the background back where the last figure was, then the new figure drawn).
void BM_CameraFrame1080p(benchmark::State& st) {
  platform::avfoundation::SyntheticScene scene(kWidth, kHeight);
  // The first frames convert the background and fill the scene's pool; keep that out of the measure.
  scene.nv12Buffer(0);
  double t = 0;
  for (auto _ : st) {
    auto buffer = scene.nv12Buffer(t);
    benchmark::DoNotOptimize(buffer->dataY());
    t += 1.0 / 60;
  }
}
BENCHMARK(BM_CameraFrame1080p)->Unit(benchmark::kMicrosecond);

// The floor: a new NV12 buffer filled by copying a ready-made frame.
void BM_Floor_CameraFrame1080p(benchmark::State& st) {
  const std::vector<uint8_t> ready(size_t(kWidth) * kHeight * 3 / 2, 128);
  for (auto _ : st) {
    auto buffer = platform::webrtc::RTCNV12Buffer::create(kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y) std::memcpy(buffer->mutableDataY() + y * buffer->strideY(), &ready[size_t(y) * kWidth], kWidth);
    for (int y = 0; y < kHeight / 2; ++y) {
      std::memcpy(buffer->mutableDataUV() + y * buffer->strideUV(), &ready[size_t(kWidth) * kHeight + size_t(y) * kWidth],
                  kWidth);
    }
    benchmark::DoNotOptimize(buffer->dataY());
  }
}
BENCHMARK(BM_Floor_CameraFrame1080p)->Unit(benchmark::kMicrosecond);

}  // namespace
