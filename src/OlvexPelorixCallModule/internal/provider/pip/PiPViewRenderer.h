#pragma once
// The picture-in-picture renderer: added as a second renderer to the video track shown in
// picture-in-picture, it turns each frame into an NV12 sample buffer (full range, IOSurface-backed,
// shown at once on arrival) and queues it on the picture-in-picture window's display layer. What it
// lets through depends on its state, which the provider drives from the application's life cycle:
//
//   preheating    the first max_preheated_frames frames after a track switch, then nothing
//   rendering     every frame (the application is inactive or in the background)
//   stopped       nothing
//   disconnected  nothing; the layer keeps the "Disconnected" text the provider put there
//
// A frame that cannot be converted is dropped; the next one tries again. A failed layer is flushed
// before the next frame is queued. The frame's rotation is not applied.
//
// The samples' pixel buffers come from a small pool: a buffer goes back to it when the last holder
// of its sample (the layer, or whoever the layer handed it to) lets go, and serves a later frame of
// the same size; at most max_pooled_buffers wait there. A buffer still held is never written.
//
// Threads: renderFrame()/setSize() arrive on the WebRTC render thread; state and the preheated
// count are atomics written from the main thread and the provider's calling thread, so a change
// takes effect from the next frame; renderText() runs on the caller's thread. The layer and the
// adaptive-stream answers may be set and read from any thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "Pelorix/Track/VideoRenderer.h"
#include "platform/avkit/AVSampleBufferDisplayLayer.h"
#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/media/CMSampleBuffer.h"
#include "platform/media/CVPixelBuffer.h"
#include "platform/uikit/CGGeometry.h"
#include "platform/webrtc/RTCVideoFrameBuffer.h"

namespace olvex::callmodule {

class PiPViewRenderer : public pelorix::sdk::VideoRenderer {
public:
    enum class RenderingState : int { preheating = 0, rendering = 1, stopped = 2, disconnected = 3 };

    // Frames shown while preheating.
    static constexpr int max_preheated_frames = 20;
    // Free pixel buffers kept for reuse.
    static constexpr int max_pooled_buffers = 3;

    PiPViewRenderer();
    ~PiPViewRenderer() override;

    // VideoRenderer.
    bool adaptiveStreamIsEnabled() const override { return adaptiveStreamIsEnabled_.load(); }
    void setAdaptiveStreamIsEnabled(bool enabled) { adaptiveStreamIsEnabled_ = enabled; }
    platform::webrtc::RTCSize adaptiveStreamSize() const override;
    void setAdaptiveStreamSize(platform::uikit::CGSize size);
    // Ignored: the layer shows each buffer at its own size.
    void setSize(platform::webrtc::RTCSize size) override {}
    void renderFrame(const std::optional<platform::webrtc::RTCVideoFrame>& frame) override;

    // The layer frames and texts go to; none at first.
    std::shared_ptr<platform::avkit::AVSampleBufferDisplayLayer> bufferDisplayLayer() const;
    void setBufferDisplayLayer(std::shared_ptr<platform::avkit::AVSampleBufferDisplayLayer> layer);

    RenderingState getState() const { return state_.load(); }
    // preheating also restarts the preheated-frame count.
    void setState(RenderingState state);
    int numPreheatedFrames() const { return numPreheatedFrames_.load(); }
    void setNumPreheatedFrames(int count) { numPreheatedFrames_ = count; }

    // Puts one still image of the text (white, 24-point system font, as large as the text) on the
    // layer, whatever the state; a failed layer is not flushed for it. Nothing when any step fails.
    void renderText(const std::string& text);

    // Free pixel buffers waiting in the pool now (for tests).
    int pooledBufferCount() const;

    // One frame's steps, open for tests and benchmarks. A new full-range NV12 pixel buffer of the
    // size, IOSurface-backed; null when it cannot be made.
    static std::shared_ptr<platform::media::CVPixelBuffer> makeNV12PixelBuffer(int width, int height);
    // Copies the I420 planes into the NV12 buffer; false when the buffer is not full-range NV12 of
    // the I420 buffer's size or cannot be locked.
    static bool copyI420BufferToNV12Buffer(const platform::webrtc::RTCI420Buffer& buffer,
                                           platform::media::CVPixelBuffer& pixelBuffer);
    // A ready sample of the buffer, 1/30 s long at time 0, marked to be displayed immediately; null
    // when it cannot be made.
    static std::shared_ptr<platform::media::CMSampleBuffer> sampleBufferFromPixelBuffer(
        const std::shared_ptr<platform::media::CVPixelBuffer>& pixelBuffer);

private:
    class PixelBufferPool;

    // Whether the state lets this frame through (counting it while preheating).
    bool admitFrame();
    void show(const platform::webrtc::RTCVideoFrame& frame);

    std::atomic<RenderingState> state_{RenderingState::stopped};
    std::atomic<int> numPreheatedFrames_{0};
    std::atomic<bool> adaptiveStreamIsEnabled_{true};
    mutable platform::Mutex mutex_;
    platform::uikit::CGSize adaptiveStreamSize_ GUARDED_BY(mutex_);
    std::shared_ptr<platform::avkit::AVSampleBufferDisplayLayer> bufferDisplayLayer_ GUARDED_BY(mutex_);
    const std::shared_ptr<PixelBufferPool> pool_;
};

}  // namespace olvex::callmodule
