// Drawing one 1280x720 I420 frame into a renderer view's pixel image, against the bare libyuv
// conversion of the same frame into a BGRA buffer.
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>

#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/webrtc/RTCEAGLVideoView.h"
#include "platform/webrtc/RTCVideoFrame.h"

namespace {

using platform::webrtc::RTCI420Buffer;
using platform::webrtc::RTCVideoFrame;
using platform::webrtc::RTCVideoRotation;

constexpr int kW = 1280, kH = 720;

std::shared_ptr<RTCI420Buffer> grey720p() {
    auto buffer = RTCI420Buffer::create(kW, kH);
    libyuv::SetPlane(buffer->mutableDataY(), buffer->strideY(), kW, kH, 128);
    libyuv::SetPlane(buffer->mutableDataU(), buffer->strideU(), kW / 2, kH / 2, 100);
    libyuv::SetPlane(buffer->mutableDataV(), buffer->strideV(), kW / 2, kH / 2, 150);
    return buffer;
}

// Building the view and the frame stays outside the timed loop, and the same frame is drawn each
// time, so the figure holds the renderFrame() calls alone.
void BM_RendererViewDrawsFrame(benchmark::State& state) {
    // The view is made and configured on the main queue; sync() blocks until that is done and
    // hands the view back, so it is complete before the first frame. The frames themselves are
    // passed in from the benchmark's thread.
    auto view = platform::dispatch::DispatchQueue::main()->sync([] {
        // The bounds equal the frame's size, so aspect fit works out to a scale of 1 with no bars,
        // which keeps the work comparable to the floor's unscaled conversion.
        auto v = std::make_shared<platform::webrtc::RTCEAGLVideoView>(platform::uikit::CGRect(0, 0, kW, kH));
        v->setContentMode(platform::uikit::UIViewContentMode::scaleAspectFit);
        return v;
    });
    RTCVideoFrame frame(grey720p(), RTCVideoRotation::rotation0, 0);
    for (auto _ : state) view->renderFrame(frame);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RendererViewDrawsFrame);

void BM_Floor_RendererViewDrawsFrame(benchmark::State& state) {
    auto buffer = grey720p();
    std::vector<uint8_t> argb(static_cast<size_t>(kW) * kH * 4);
    for (auto _ : state) {
        // libyuv names ARGB after the little-endian 32-bit word, so the bytes in memory run B, G,
        // R, A. The destination stride is in bytes: 1280 * 4 = 5,120.
        libyuv::I420ToARGB(buffer->dataY(), buffer->strideY(), buffer->dataU(), buffer->strideU(), buffer->dataV(),
                           buffer->strideV(), argb.data(), kW * 4, kW, kH);
        benchmark::DoNotOptimize(argb.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Floor_RendererViewDrawsFrame);

}  // namespace
