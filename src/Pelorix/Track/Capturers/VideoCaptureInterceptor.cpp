/*
 * Passes each incoming frame to a hook together with a function that sends a frame on to the
 * interceptor's own video source.
 */
#include "Pelorix/Track/Capturers/VideoCaptureInterceptor.h"

#include "Pelorix/Extensions/WebRTCFactory.h"

namespace pelorix::sdk {

VideoCaptureInterceptor::VideoCaptureInterceptor(InterceptFunc interceptFunc)
    : output_(WebRTCFactory::createVideoSource(true)), interceptFunc_(std::move(interceptFunc)) {
    log("VideoCaptureInterceptor.init()");
}

VideoCaptureInterceptor::~VideoCaptureInterceptor() { log("VideoCaptureInterceptor.deinit()"); }

void VideoCaptureInterceptor::capturer(const std::shared_ptr<platform::webrtc::RTCVideoCapturer>& capturer,
                                       const platform::webrtc::RTCVideoFrame& frame) {
    // Without a hook the frame is dropped; calling an empty std::function would throw.
    if (!interceptFunc_) return;
    // Weak references let a hook store the forwarding function for later without keeping the
    // interceptor or the capturer alive.
    std::weak_ptr<VideoCaptureInterceptor> weakSelf = weak_from_this();
    std::weak_ptr<platform::webrtc::RTCVideoCapturer> weakCapturer = capturer;
    interceptFunc_(frame, [weakSelf, weakCapturer](const platform::webrtc::RTCVideoFrame& forwarded) {
        auto self = weakSelf.lock();
        auto source = weakCapturer.lock();
        if (!self || !source) return;
        self->output_->capturer(source, forwarded);
    });
}

}  // namespace pelorix::sdk
