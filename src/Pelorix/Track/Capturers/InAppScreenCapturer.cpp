/*
 * Connects the system screen recorder's callbacks to the promises of the base capturer. A start or
 * stop first changes the base capture state on the queue, and only a real change reaches the
 * shared recorder, whose completion handler then settles the returned promise. Between the two,
 * video samples pass from the recorder through the hand-off to the frame destination, carrying the
 * capturer object given at construction.
 */
#include "Pelorix/Track/Capturers/InAppScreenCapturer.h"

#include "Pelorix/Extensions/CaptureHandOff.h"
#include "platform/replaykit/RPScreenRecorder.h"

namespace pelorix::sdk {

using platform::replaykit::RPSampleBufferType;
using platform::replaykit::RPScreenRecorder;

InAppScreenCapturer::InAppScreenCapturer(std::shared_ptr<platform::webrtc::RTCVideoCapturer> capturer,
                                         std::weak_ptr<platform::webrtc::RTCVideoCapturerDelegate> delegate,
                                         ScreenShareCaptureOptions options)
    : VideoCapturer(std::move(delegate)), capturer_(std::move(capturer)), options_(options) {}

ScreenShareCaptureOptions InAppScreenCapturer::options() const {
    std::lock_guard lock(optionsMutex_);
    return options_;
}

void InAppScreenCapturer::setOptions(const ScreenShareCaptureOptions& options) {
    std::lock_guard lock(optionsMutex_);
    options_ = options;
}

Promise<bool> InAppScreenCapturer::startCapture() {
    // shared_from_this() yields the base type, hence the cast; the capturer must already be owned
    // by a shared_ptr.
    auto self = std::static_pointer_cast<InAppScreenCapturer>(shared_from_this());
    return VideoCapturer::startCapture().then(queue(), [self](bool changed) -> Promise<bool> {
        // Already started: answers false without asking the recorder a second time.
        if (!changed) return Promise<bool>::fulfilled(false);
        Promise<bool> started;
        // The sample handler holds the capturer weakly, so a recorder that keeps the handler does
        // not keep the capturer alive.
        std::weak_ptr<InAppScreenCapturer> weak = self;
        RPScreenRecorder::shared().startCapture(
            [weak](const std::shared_ptr<platform::media::CMSampleBuffer>& sample, RPSampleBufferType type,
                   std::exception_ptr) {
                if (type != RPSampleBufferType::video) return;
                auto self = weak.lock();
                if (!self) return;
                auto destination = self->delegate();
                if (!destination) return;
                // The size callback borrows the local `self` by reference, so it is valid only
                // while this sample handler runs.
                pelorix::sdk::capturer(*destination, self->capturer_, sample, [&self](const Dimensions& frameSize) {
                    const auto options = self->options();
                    self->applyOutputSizeRule(frameSize, options.dimensions(), options.fps());
                });
            },
            [started](std::exception_ptr error) {
                if (error) {
                    started.reject(error);
                } else {
                    started.fulfill(true);
                }
            });
        return started.recover(self->queue(), [self](std::exception_ptr error) -> Promise<bool> {
            // The recorder did not start: the capture must not be reported as running.
            self->revertFailedStart();
            return Promise<bool>::rejected(error);
        });
    });
}

Promise<bool> InAppScreenCapturer::stopCapture() {
    auto self = std::static_pointer_cast<InAppScreenCapturer>(shared_from_this());
    return VideoCapturer::stopCapture().then(queue(), [self](bool changed) -> Promise<bool> {
        // After a start that was reverted the state is already stopped, so a stop ends here and
        // leaves the recorder alone.
        if (!changed) return Promise<bool>::fulfilled(false);
        Promise<bool> stopped;
        RPScreenRecorder::shared().stopCapture([stopped](std::exception_ptr error) {
            if (error) {
                // The base state is already stopped here; a rejection passes on the recorder's
                // error without setting it back to started.
                stopped.reject(error);
            } else {
                stopped.fulfill(true);
            }
        });
        return stopped;
    });
}

}  // namespace pelorix::sdk
