/*
 * Passes the app's frames to the capturer's destination, with a hook that runs the output-size
 * rule for the frame's size. Both capture() forms take the same path and read the options under
 * their lock only when the rule asks for them. A change of options is announced to the base class,
 * so later frames work from the new values.
 */
#include "Pelorix/Track/Capturers/BufferCapturer.h"

#include "Pelorix/Extensions/CaptureHandOff.h"

namespace pelorix::sdk {

BufferCapturer::BufferCapturer(std::shared_ptr<platform::webrtc::RTCVideoCapturer> capturer,
                               std::weak_ptr<platform::webrtc::RTCVideoCapturerDelegate> delegate,
                               BufferCaptureOptions options)
    : VideoCapturer(std::move(delegate)), capturer_(std::move(capturer)), options_(options) {}

BufferCaptureOptions BufferCapturer::options() const {
    std::lock_guard lock(optionsMutex_);
    return options_;
}

void BufferCapturer::setOptions(const BufferCaptureOptions& options) {
    {
        std::lock_guard lock(optionsMutex_);
        options_ = options;
    }
    outputSizeRuleInputsChanged();  // after the change, so a frame that sees the new generation reads them
}

// Takes one copy of the options, so the dimensions and the rate belong to the same set even if
// setOptions() runs meanwhile.
std::pair<Dimensions, int64_t> BufferCapturer::outputSizeRuleOptions() const {
    const auto o = options();
    return {o.dimensions(), o.fps()};
}

void BufferCapturer::capture(const std::shared_ptr<platform::media::CMSampleBuffer>& sampleBuffer) {
    // This strong reference keeps the destination alive until the hand-off returns.
    auto destination = delegate();
    if (!destination) return;
    pelorix::sdk::capturer(
        *destination, capturer_, sampleBuffer,
        [this](const Dimensions& frameSize) { applyOutputSizeRule(frameSize, [this] { return outputSizeRuleOptions(); }); });
}

void BufferCapturer::capture(const std::shared_ptr<platform::media::CVPixelBuffer>& pixelBuffer, int64_t timeStampNs,
                             platform::webrtc::RTCVideoRotation rotation) {
    auto destination = delegate();
    if (!destination) return;
    pelorix::sdk::capturer(
        *destination, capturer_, pixelBuffer, timeStampNs, rotation,
        [this](const Dimensions& frameSize) { applyOutputSizeRule(frameSize, [this] { return outputSizeRuleOptions(); }); });
}

}  // namespace pelorix::sdk
