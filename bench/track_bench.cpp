// Capture against the native floor: a 1280x720 NV12 pixel buffer handed by a buffer capturer through
// the capture hand-off to the track's video source, beside libwebrtc's own source taking an NV12
// buffer of the same size (each counted by the same bare sink on its source); and BGRA -> I420 of a 1280x720 pixel buffer, beside the bare libyuv call.

#include <benchmark/benchmark.h>

#include <libyuv/convert.h>

#include <atomic>
#include <vector>

#include "Pelorix/Extensions/WebRTCFactory.h"
#include "Pelorix/Track/Capturers/BufferCapturer.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "platform/media/CVPixelBuffer.h"
#include "platform/webrtc/RTCCVPixelBuffer.h"
#include "bench/native/NativeBaseline.h"

namespace {

using namespace pelorix::sdk;
using namespace platform;

void BM_CaptureHandOffNV12720p(benchmark::State& state) {
    auto track = LocalVideoTrack::createBufferTrack("bench", Track::Source::screenShareVideo,
                                                    BufferCaptureOptions(Dimensions(1280, 720), 30));
    auto capturer = std::static_pointer_cast<BufferCapturer>(track->capturer());
    // The floor's bare sink on the track's source: a renderer would add its own conversion of each
    // frame, which is not the hand-off's cost (the renderer benchmarks measure it).
    webrtc::baseline::SourceSinkCounter counter(track->videoSource());
    auto buffer = media::CVPixelBuffer::create(1280, 720, media::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    int64_t ns = 0;
    for (auto _ : state) {
        ns += 33'333'333;
        capturer->capture(buffer, ns, webrtc::RTCVideoRotation::rotation0);
    }
    if (counter.delivered() == 0) state.SkipWithError("no frame delivered");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CaptureHandOffNV12720p);

void BM_Floor_CaptureHandOffNV12720p(benchmark::State& state) {
    webrtc::baseline::NativeFrameSource source(1280, 720, true);
    int64_t us = 0;
    for (auto _ : state) {
        us += 33'333;
        source.pushFrame(us);
    }
    if (source.delivered() == 0) state.SkipWithError("no frame delivered");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Floor_CaptureHandOffNV12720p);

void BM_BGRAToI420720p(benchmark::State& state) {
    auto pixels = media::CVPixelBuffer::create(1280, 720, media::kCVPixelFormatType_32BGRA);
    webrtc::RTCCVPixelBuffer buffer(pixels);
    for (auto _ : state) {
        auto i420 = buffer.toI420();
        benchmark::DoNotOptimize(i420);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BGRAToI420720p);

void BM_Floor_BGRAToI420720p(benchmark::State& state) {
    auto pixels = media::CVPixelBuffer::create(1280, 720, media::kCVPixelFormatType_32BGRA);
    std::vector<uint8_t> y(1280 * 720), u(640 * 360), v(640 * 360);
    for (auto _ : state) {
        libyuv::ARGBToI420(pixels->baseAddress(), static_cast<int>(pixels->bytesPerRow()), y.data(), 1280, u.data(), 640,
                           v.data(), 640, 1280, 720);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Floor_BGRAToI420720p);

}  // namespace
