#pragma once
// Records the app's own screen through the system screen recorder while started. Only video samples
// are used (app-audio and microphone samples are ignored); each goes through the capture hand-off
// with the output-size rule applied with the screen-share options' size and frame rate.
//
// A recorder that fails to start rejects startCapture() with its error and puts the capture state
// back to stopped, so the next start (an unmute of the track) asks the recorder again.
//
// Threads: start/stop continuations run on the capturer's queue; samples arrive on the recorder's
// own thread, where the hand-off runs.

#include <memory>
#include <mutex>

#include "Pelorix/Track/Capturers/VideoCapturer.h"
#include "Pelorix/Types/Options/ScreenShareCaptureOptions.h"
#include "platform/dispatch/ThreadAnnotations.h"

namespace pelorix::sdk {

class InAppScreenCapturer : public VideoCapturer {
public:
    InAppScreenCapturer(std::shared_ptr<platform::webrtc::RTCVideoCapturer> capturer,
                        std::weak_ptr<platform::webrtc::RTCVideoCapturerDelegate> delegate,
                        ScreenShareCaptureOptions options);

    std::shared_ptr<platform::webrtc::RTCVideoCapturer> capturer() const override { return capturer_; }
    // Only the size and the frame rate are used: each frame reads them, so a change applies from
    // the next frame on. Readable and writable from any thread.
    ScreenShareCaptureOptions options() const;
    void setOptions(const ScreenShareCaptureOptions& options);

    Promise<bool> startCapture() override;
    Promise<bool> stopCapture() override;

private:
    const std::shared_ptr<platform::webrtc::RTCVideoCapturer> capturer_;
    mutable platform::Mutex optionsMutex_;
    ScreenShareCaptureOptions options_ GUARDED_BY(optionsMutex_);
};

}  // namespace pelorix::sdk
