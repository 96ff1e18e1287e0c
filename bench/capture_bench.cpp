// The cost of one synthetic camera frame against copying a ready frame of the same size.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/avfoundation/SyntheticScene.h"
#include "platform/webrtc/RTCVideoFrameBuffer.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// What the camera's thread does per frame: a new NV12 buffer, the scene drawn and converted into it
// (the still background copied as NV12, the moving figure's box drawn and converted from BGRA).
// Goal: within 2x of the floor, which only copies a ready frame into the new buffer.
void BM_CameraFrame1080p(benchmark::State& st) {
  platform::avfoundation::SyntheticScene scene(kWidth, kHeight);
  {
    // The first frame sizes the scene's scratch memory; keep that out of the measure.
    auto warmUp = platform::webrtc::RTCNV12Buffer::create(kWidth, kHeight);
    scene.renderNV12(0, warmUp->mutableDataY(), warmUp->strideY(), warmUp->mutableDataUV(), warmUp->strideUV());
  }
  double t = 0;
  for (auto _ : st) {
    auto buffer = platform::webrtc::RTCNV12Buffer::create(kWidth, kHeight);
    scene.renderNV12(t, buffer->mutableDataY(), buffer->strideY(), buffer->mutableDataUV(), buffer->strideUV());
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
