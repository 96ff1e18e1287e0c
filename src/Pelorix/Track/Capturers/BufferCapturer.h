#pragma once
// A capturer fed by the app with its own frames (pixel buffers or sample buffers); also the base of
// the broadcast screen capturer. Frames are accepted started or not; each accepted frame runs the
// output-size rule with the capturer's options and is handed to the destination through the capture
// hand-off. capture() runs on the caller's thread and must not be called on the WebRTC queue's
// own jobs (it is served in place there). Options may be read and written from any thread.

#include <memory>
#include <mutex>
#include <utility>

#include "Pelorix/Track/Capturers/VideoCapturer.h"
#include "Pelorix/Types/Options/BufferCaptureOptions.h"
#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/media/CMSampleBuffer.h"
#include "platform/media/CVPixelBuffer.h"
#include "platform/webrtc/RTCTypes.h"

namespace pelorix::sdk {

class BufferCapturer : public VideoCapturer {
public:
    // `capturer` is the WebRTC capturer object named in every frame (WebRTCFactory::createVideoCapturer()).
    BufferCapturer(std::shared_ptr<platform::webrtc::RTCVideoCapturer> capturer,
                   std::weak_ptr<platform::webrtc::RTCVideoCapturerDelegate> delegate, BufferCaptureOptions options);

    std::shared_ptr<platform::webrtc::RTCVideoCapturer> capturer() const override { return capturer_; }
    BufferCaptureOptions options() const;
    void setOptions(const BufferCaptureOptions& options);

    // A frame from the app; dropped silently when the destination is gone.
    void capture(const std::shared_ptr<platform::media::CMSampleBuffer>& sampleBuffer);
    void capture(const std::shared_ptr<platform::media::CVPixelBuffer>& pixelBuffer, int64_t timeStampNs,
                 platform::webrtc::RTCVideoRotation rotation);

private:
    std::pair<Dimensions, int64_t> outputSizeRuleOptions() const;

    const std::shared_ptr<platform::webrtc::RTCVideoCapturer> capturer_;
    mutable platform::Mutex optionsMutex_;
    BufferCaptureOptions options_ GUARDED_BY(optionsMutex_);
};

}  // namespace pelorix::sdk
