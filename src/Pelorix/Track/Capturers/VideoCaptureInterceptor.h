#pragma once
// A hook between a capturer and a video source: every frame the capturer delivers goes to the hook
// with a forwarding function, and only what the hook forwards reaches `output()`, the
// interceptor's own video source. Use: construct a capturer with the interceptor as its
// destination and make the track's video source the interceptor's output. The hook runs on the
// thread the capturer delivers on, which for the capture hand-off (buffer, in-app screen and
// broadcast capturers) is the WebRTC queue "PelorixSDK.webRTC", one frame at a time and in the
// order each capturing thread handed them over; a later forwarding call runs on its caller's
// thread. A forwarding call after the interceptor or the capturer is gone does nothing.

#include <functional>
#include <memory>

#include "Pelorix/Support/Loggable.h"
#include "platform/webrtc/RTCMediaSource.h"
#include "platform/webrtc/RTCVideoCapturer.h"

namespace pelorix::sdk {

class VideoCaptureInterceptor : public platform::webrtc::RTCVideoCapturerDelegate,
                                public std::enable_shared_from_this<VideoCaptureInterceptor>,
                                public Loggable {
public:
    using CaptureFunc = std::function<void(const platform::webrtc::RTCVideoFrame&)>;
    using InterceptFunc = std::function<void(const platform::webrtc::RTCVideoFrame& frame, const CaptureFunc& capture)>;

    // Makes the output source on the WebRTC queue; must not be called from that queue.
    explicit VideoCaptureInterceptor(InterceptFunc interceptFunc);
    ~VideoCaptureInterceptor() override;

    const std::shared_ptr<platform::webrtc::RTCVideoSource>& output() const { return output_; }

    void capturer(const std::shared_ptr<platform::webrtc::RTCVideoCapturer>& capturer,
                  const platform::webrtc::RTCVideoFrame& frame) override;

private:
    const std::shared_ptr<platform::webrtc::RTCVideoSource> output_;
    const InterceptFunc interceptFunc_;
};

}  // namespace pelorix::sdk
