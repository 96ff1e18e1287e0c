/*
 * Runs a device camera as a video capturer: it picks a device, a format and a frame rate from the
 * options, then starts the camera on the WebRTC queue. Starting and stopping go through the base
 * class first, and the camera is touched only if the base reports a change. The device and
 * dimensions are published when the camera confirms its start and cleared when it has stopped.
 * Changing position rewrites the options, then stops and starts again, so the new choice is made
 * by the ordinary start path.
 */
#include "Pelorix/Track/Capturers/CameraCapturer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Pelorix/Extensions/PixelBufferExtensions.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Types/Errors.h"
#include "platform/webrtc/RTCMediaSource.h"

namespace pelorix::sdk {

using platform::avfoundation::AVCaptureDeviceFormat;
using platform::webrtc::RTCCameraVideoCapturer;

namespace {
// A format with its dimensions read once, so that sorting, searching and logging work from the
// same values.
struct FormatChoice {
    std::shared_ptr<AVCaptureDeviceFormat> format;
    Dimensions dimensions;
    // Widened to 64 bits before multiplying, so large dimensions cannot overflow a 32-bit product.
    int64_t area() const { return int64_t{dimensions.width} * dimensions.height; }
    std::string description() const { return "(" + format->description() + ", " + dimensions.description() + ")"; }
};

// Drops the fraction, so 29.97 becomes 29. NaN and infinity give 0, and other values are clamped
// first, because converting an out-of-range double to int is undefined behaviour.
int truncatedRate(double rate) {
    if (!std::isfinite(rate)) return 0;
    return static_cast<int>(std::clamp(rate, double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max())));
}

// Runs f on the WebRTC queue and returns its result. A thread that already holds the queue runs f
// in place, since waiting there for its own queue would deadlock.
template <class F>
auto onWebRTCQueue(F&& f) {
    const auto& queue = webRTCQueue();
    if (queue->isHeldByCallingThread()) return f();
    return queue->sync(std::forward<F>(f));
}
}  // namespace

// Switches on the integer value, so a position outside the three known ones still gets a text.
std::string toString(platform::avfoundation::AVCaptureDevicePosition position) {
    switch (static_cast<int>(position)) {
        case 0: return ".unspecified";
        case 1: return ".back";
        case 2: return ".front";
        default: return "unknown";
    }
}

// Merges the format's rate ranges into one span from the lowest minimum to the highest maximum.
// Gaps are not kept: with ranges 1 to 30 and 60 to 60, a rate of 45 counts as inside.
FpsRange fpsRange(const AVCaptureDeviceFormat& format) {
    FpsRange range;
    for (const auto& r : format.videoSupportedFrameRateRanges()) {
        range.lower = std::min(range.lower, truncatedRate(r.minFrameRate));
        range.upper = std::max(range.upper, truncatedRate(r.maxFrameRate));
    }
    return range;
}

// The delegate is copied into the base, not moved, because the camera object built on the WebRTC
// queue needs it too.
CameraCapturer::CameraCapturer(std::weak_ptr<platform::webrtc::RTCVideoCapturerDelegate> delegate,
                               CameraCaptureOptions options)
    : VideoCapturer(delegate),
      capturer_(onWebRTCQueue([&] { return std::make_shared<RTCCameraVideoCapturer>(delegate); })),
      options_(std::move(options)) {}

std::shared_ptr<CameraCapturer::Device> CameraCapturer::device() const {
    std::lock_guard lock(fieldsMutex_);
    return device_;
}
void CameraCapturer::setDevice(std::shared_ptr<Device> device) {
    std::lock_guard lock(fieldsMutex_);
    device_ = std::move(device);
}
// Works on a copy of the device pointer, so the device cannot vanish between the check and the
// call; empty while no camera is running.
std::optional<CameraCapturer::Position> CameraCapturer::position() const {
    auto d = device();
    if (!d) return std::nullopt;
    return d->position();
}
CameraCaptureOptions CameraCapturer::options() const {
    std::lock_guard lock(fieldsMutex_);
    return options_;
}
void CameraCapturer::setOptions(const CameraCaptureOptions& options) {
    std::lock_guard lock(fieldsMutex_);
    options_ = options;
}

std::vector<std::shared_ptr<CameraCapturer::Device>> CameraCapturer::captureDevices() {
    return onWebRTCQueue([] { return RTCCameraVideoCapturer::captureDevices(); });
}

bool CameraCapturer::canSwitchPosition() {
    const auto devices = captureDevices();
    auto has = [&](Position p) {
        return std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d->position() == p; });
    };
    return has(Position::front) && has(Position::back);
}

// Gives false without touching the camera when the base start changed nothing. If the device fails
// to start, the base's start is undone before the same error is passed to the caller.
Promise<bool> CameraCapturer::startCapture() {
    auto self = std::static_pointer_cast<CameraCapturer>(shared_from_this());
    return VideoCapturer::startCapture().then(queue(), [self](bool changed) -> Promise<bool> {
        if (!changed) return Promise<bool>::fulfilled(false);
        return self->startDevice().recover(self->queue(), [self](std::exception_ptr error) -> Promise<bool> {
            // The camera did not start: it must not be reported as capturing.
            self->revertFailedStart();
            return Promise<bool>::rejected(error);
        });
    });
}

// Steps after the base start, on the capturer's queue.
Promise<bool> CameraCapturer::startDevice() {
    log("CameraCapturer.preferredPixelFormat: " + toString(capturer_->preferredOutputPixelFormat()));
    const auto options = this->options();

    const auto devices = captureDevices();
    auto device = std::find_if(devices.begin(), devices.end(),
                               [&](const auto& d) { return d->position() == options.position(); });
    // Without a camera at the wanted position, the first one listed is used. For an empty list
    // begin() equals end(), which the next check turns into an error.
    if (device == devices.end()) device = devices.begin();
    if (device == devices.end()) {
        log("No camera video capture devices available", LogLevel::error);
        return Promise<bool>::rejected(TrackError::capturer("No camera video capture devices available"));
    }
    const auto chosenDevice = *device;

    std::vector<FormatChoice> formats;
    for (const auto& f : onWebRTCQueue([&] { return RTCCameraVideoCapturer::supportedFormats(chosenDevice); })) {
        formats.push_back({f, Dimensions(f->dimensions())});
    }
    // Ascending area makes the first match in the searches below the smallest sufficient format;
    // the stable sort keeps the device's own order among equal areas.
    std::stable_sort(formats.begin(), formats.end(), [](const auto& a, const auto& b) { return a.area() < b.area(); });

    const int64_t targetArea = int64_t{options.dimensions().width} * options.dimensions().height;
    const int64_t fps = options.fps();
    std::optional<FormatChoice> chosen;
    if (const auto& preferred = options.preferredFormat()) {
        // Compares pointers, so a preferred format counts only if this device lists that very
        // object. Otherwise the search below decides, as can happen when the preference is carried
        // over to another camera.
        auto it = std::find_if(formats.begin(), formats.end(), [&](const auto& c) { return c.format == preferred; });
        if (it != formats.end()) chosen = *it;
    }
    if (!chosen) {
        std::string ranges;
        for (const auto& c : formats) ranges += (ranges.empty() ? "" : ", ") + fpsRange(*c.format).description();
        log("formats: [" + ranges + "], target: " + options.dimensions().description());
        // First choice is the smallest format that covers the target area and supports the rate.
        // For a 1280x720 target (921600 pixels), 640x480 (307200) is passed over and 1280x960
        // (1228800) qualifies. Only areas are compared, not width and height separately.
        auto it = std::find_if(formats.begin(), formats.end(), [&](const auto& c) {
            const auto range = fpsRange(*c.format);
            return c.area() >= targetArea && range.lower <= fps && fps <= range.upper;
        });
        // The second pass gives up the rate but not the area, so the rate may need clamping later.
        // If every format is smaller than the target, nothing is chosen and the start fails.
        if (it == formats.end()) {
            it = std::find_if(formats.begin(), formats.end(), [&](const auto& c) { return c.area() >= targetArea; });
        }
        if (it != formats.end()) chosen = *it;
    }
    if (!chosen) {
        log("Unable to resolve format", LogLevel::error);
        return Promise<bool>::rejected(TrackError::capturer("Unable to determine format for camera capturer"));
    }

    const auto range = fpsRange(*chosen->format);
    if (range == FpsRange{0, 0}) {
        log("unable to resolve fps range", LogLevel::error);
        return Promise<bool>::rejected(
            TrackError::capturer("Unable to determine supported fps range for format: " + chosen->description()));
    }
    // Needed for a preferred format or one from the second pass, whose range may not hold the
    // requested rate: 60 against a range of 1 to 30 runs at 30.
    int64_t rate = fps;
    if (rate < range.lower || rate > range.upper) {
        log("requested fps: " + std::to_string(fps) + " is out of range: " + range.description() + " and will be clamped",
            LogLevel::warning);
        rate = std::clamp<int64_t>(rate, range.lower, range.upper);
    }
    log("starting camera capturer device: " + chosenDevice->description() + ", format: " + chosen->description() +
            ", fps: " + std::to_string(rate) + "(" + range.description() + ")",
        LogLevel::info);

    // Asks the source to adapt its output when the camera's format differs from the requested
    // dimensions, before the first frame can arrive. It is given the requested rate, not the
    // clamped one, limited to what a 32-bit int holds. A delegate that is not a video source is
    // left alone.
    if (chosen->dimensions != options.dimensions()) {
        if (auto source = std::dynamic_pointer_cast<platform::webrtc::RTCVideoSource>(delegate())) {
            source->adaptOutputFormat(options.dimensions().width, options.dimensions().height,
                                      static_cast<int>(std::clamp<int64_t>(fps, 0, std::numeric_limits<int32_t>::max())));
        }
    }

    // Settled on every path below: by the queued job if the capturer has gone, otherwise by the
    // camera's completion callback. The job and the callback hold the capturer weakly, so they do
    // not prolong its life themselves.
    Promise<bool> started;
    std::weak_ptr<CameraCapturer> weak = std::static_pointer_cast<CameraCapturer>(shared_from_this());
    const auto format = chosen->format;
    webRTCQueue()->async([weak, started, chosenDevice, format, rate, dimensions = options.dimensions()] {
        auto self = weak.lock();
        if (!self) {
            started.reject(TrackError::state("capturer is gone"));
            return;
        }
        self->capturer_->startCapture(chosenDevice, format, static_cast<int>(rate),
                                      [weak, started, chosenDevice, dimensions](std::exception_ptr error) {
                                          auto self = weak.lock();
                                          if (error) {
                                              if (self) self->log("CameraCapturer failed to start " + errorDescription(error), LogLevel::error, __FILE__, "startCapture");
                                              // This rejection reaches the recover step in
                                              // startCapture(), which reverts the base's start.
                                              started.reject(error);
                                              return;
                                          }
                                          // Publishes the requested dimensions, not those of the
                                          // format: 1280x720 captured through a 1280x960 format is
                                          // reported as 1280x720.
                                          if (self) {
                                              self->setDevice(chosenDevice);
                                              self->setDimensions(dimensions);
                                          }
                                          started.fulfill(true);
                                      });
    });
    return started;
}

// The base stops first, and false comes back without touching the camera if that changed nothing.
// Otherwise the promise waits for the camera's completion, so a start chained after it begins once
// the device has been cleared.
Promise<bool> CameraCapturer::stopCapture() {
    auto self = std::static_pointer_cast<CameraCapturer>(shared_from_this());
    return VideoCapturer::stopCapture().then(queue(), [self](bool changed) -> Promise<bool> {
        if (!changed) return Promise<bool>::fulfilled(false);
        Promise<bool> stopped;
        std::weak_ptr<CameraCapturer> weak = self;
        webRTCQueue()->async([weak, stopped] {
            auto self = weak.lock();
            if (!self) {
                stopped.fulfill(true);
                return;
            }
            // The error is ignored: the device and dimensions are cleared and the stop counts as
            // done either way, so a following start is not blocked.
            self->capturer_->stopCapture([weak, stopped](std::exception_ptr) {
                if (auto self = weak.lock()) {
                    self->setDevice(nullptr);
                    self->setDimensions(std::nullopt);
                }
                stopped.fulfill(true);
            });
        });
        return stopped;
    });
}

// Front becomes back, and back becomes front. With no camera running it selects front, whatever
// position the options hold; a running camera of unspecified position has no opposite and is
// refused.
Promise<bool> CameraCapturer::switchCameraPosition() {
    const auto d = device();
    if (d && d->position() == Position::unspecified) {
        log("Failed to toggle camera position", LogLevel::warning);
        return Promise<bool>::rejected(TrackError::state("Camera position unknown"));
    }
    return setCameraPosition(d && d->position() == Position::front ? Position::back : Position::front);
}

Promise<bool> CameraCapturer::setCameraPosition(Position position) {
    log("setCameraPosition(position: " + toString(position));
    {
        std::lock_guard lock(fieldsMutex_);
        // Only the position changes; the other options are carried over under the same lock, so a
        // concurrent setOptions() cannot slip in between the read and the write.
        options_ = CameraCaptureOptions(position, options_.preferredFormat(), options_.dimensions(), options_.fps());
    }
    auto self = std::static_pointer_cast<CameraCapturer>(shared_from_this());
    // The options are already updated here, so startDevice() reads the new position. The start
    // follows whether or not the stop changed anything, so a call on a stopped capturer also asks
    // for a start.
    return stopCapture().then(queue(), [self](bool) { return self->startCapture(); });
}

}  // namespace pelorix::sdk
