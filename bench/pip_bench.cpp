// The picture-in-picture renderer converting one 1280x720 I420 frame to an NV12 sample and queueing
// it on its display layer, against the bare libyuv I420-to-NV12 copy into a reused buffer.
#include <benchmark/benchmark.h>
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>

#include <vector>

#include "OlvexPelorixCallModule/internal/provider/pip/PiPViewRenderer.h"
#include "platform/avkit/AVSampleBufferDisplayLayer.h"
#include "platform/webrtc/RTCVideoFrame.h"

namespace {

using platform::webrtc::RTCI420Buffer;

constexpr int kW = 1280, kH = 720;

// Every plane is flat, so the picture content is the same on each call. Chroma is subsampled by
// two both ways, 640x360 for this size, and the halving is exact only because kW and kH are even.
// Rows are stepped by the buffer's own strides, which may be wider than the picture.
std::shared_ptr<RTCI420Buffer> colour720p() {
    auto buffer = RTCI420Buffer::create(kW, kH);
    libyuv::SetPlane(buffer->mutableDataY(), buffer->strideY(), kW, kH, 128);
    libyuv::SetPlane(buffer->mutableDataU(), buffer->strideU(), kW / 2, kH / 2, 100);
    libyuv::SetPlane(buffer->mutableDataV(), buffer->strideV(), kW / 2, kH / 2, 150);
    return buffer;
}

void BM_PiPEnqueue(benchmark::State& state) {
    auto renderer = std::make_shared<olvex::callmodule::PiPViewRenderer>();
    auto layer = std::make_shared<platform::avkit::AVSampleBufferDisplayLayer>();
    renderer->setBufferDisplayLayer(layer);
    renderer->setState(olvex::callmodule::PiPViewRenderer::RenderingState::rendering);
    platform::webrtc::RTCVideoFrame frame(colour720p(), platform::webrtc::RTCVideoRotation::rotation0, 0);
    for (auto _ : state) renderer->renderFrame(frame);
    state.SetItemsProcessed(state.iterations());
    // The layer belongs to this run alone, so its accepted count has to match the iterations one
    // for one. A frame that was not accepted may have cost less than a queued one and would make
    // the time look better than it is, so the run is reported as an error instead.
    if (layer->acceptedCount() != static_cast<size_t>(state.iterations())) state.SkipWithError("frames were dropped");
}
BENCHMARK(BM_PiPEnqueue);

void BM_Floor_PiPEnqueue(benchmark::State& state) {
    auto buffer = colour720p();
    // Y takes 1280 * 720 = 921,600 bytes; interleaved UV takes half of that, 460,800, being 640 *
    // 360 pairs of two bytes. That is also why both destination strides below are kW.
    std::vector<uint8_t> y(static_cast<size_t>(kW) * kH), uv(static_cast<size_t>(kW) * kH / 2);
    for (auto _ : state) {
        libyuv::I420ToNV12(buffer->dataY(), buffer->strideY(), buffer->dataU(), buffer->strideU(), buffer->dataV(),
                           buffer->strideV(), y.data(), kW, uv.data(), kW, kW, kH);
        benchmark::DoNotOptimize(y.data());
        benchmark::DoNotOptimize(uv.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Floor_PiPEnqueue);

}  // namespace
