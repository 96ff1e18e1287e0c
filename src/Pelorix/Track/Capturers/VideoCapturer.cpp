#include "Pelorix/Track/Capturers/VideoCapturer.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>

#include "Pelorix/Extensions/CaptureHandOff.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/webrtc/RTCCVPixelBuffer.h"
#include "platform/webrtc/RTCMediaSource.h"

namespace pelorix::sdk {

using platform::dispatch::DispatchQueue;

std::string_view toString(VideoCapturerState state) {
    return state == VideoCapturerState::started ? "started" : "stopped";
}

std::optional<VideoCapturer::CapturerState> VideoCapturer::capturerStateFromRawValue(int raw) {
    if (raw == 0) return CapturerState::stopped;
    if (raw == 1) return CapturerState::started;
    return std::nullopt;
}

VideoCapturer::VideoCapturer(std::weak_ptr<platform::webrtc::RTCVideoCapturerDelegate> delegate)
    : queue_(DispatchQueue::serial("PelorixSDK.videoCapturer")), delegate_(std::move(delegate)), _state(State{}) {}

VideoCapturer::~VideoCapturer() = default;

std::optional<Dimensions> VideoCapturer::dimensions() const {
    std::lock_guard lock(mutex_);
    return dimensions_;
}

VideoCapturer::CapturerState VideoCapturer::captureState() const {
    std::lock_guard lock(mutex_);
    return captureState_;
}

bool VideoCapturer::exchangeCaptureState(CapturerState target) {
    std::lock_guard lock(mutex_);
    if (captureState_ == target) return false;
    captureState_ = target;
    return true;
}

void VideoCapturer::notifyState(CapturerState state) {
    auto self = shared_from_this();  // the notification keeps the capturer until it has run
    delegates_.notify([self, state](VideoCapturerDelegate& d) { d.capturerDidUpdateState(*self, state); },
                      [state] { return "capturer.didUpdate state: " + std::string(toString(state)); });
}

void VideoCapturer::setDimensions(const std::optional<Dimensions>& dimensions) {
    std::optional<Dimensions> old;
    bool again = false;
    {
        std::lock_guard lock(mutex_);
        if (dimensions_ == dimensions) {
            // The same size again after a stop, which dropped it for the waiters (a capturer fed
            // frames of one size across a stop and a start): the waiters of the new start get it.
            if (!dimensions || dimensionsGiven_) return;
            dimensionsGiven_ = true;
            again = true;
        } else {
            old = dimensions_;
            dimensions_ = dimensions;
            dimensionsGiven_ = dimensions.has_value();
            outputSizeRuleGeneration_.fetch_add(1, std::memory_order_acq_rel);
        }
    }
    if (again) {
        _state.mutate([&](State& s) { s.dimensionsCompleter.set(dimensions); });
        return;
    }
    auto text = [](const std::optional<Dimensions>& d) { return d ? d->description() : std::string("nil"); };
    log("[publish] " + text(old) + " -> " + text(dimensions));
    auto self = shared_from_this();
    delegates_.notify([self](VideoCapturerDelegate& d) { d.capturerDidUpdateDimensions(*self, self->dimensions()); });
    log("[publish] dimensions: " + text(dimensions));
    _state.mutate([&](State& s) { s.dimensionsCompleter.set(dimensions); });
}

Promise<bool> VideoCapturer::startCapture() {
    auto self = shared_from_this();
    return Promise<void>::fulfilled().then(queue_, [self] {
        if (!self->exchangeCaptureState(CapturerState::started)) return false;
        self->notifyState(CapturerState::started);
        return true;
    });
}

Promise<bool> VideoCapturer::stopCapture() {
    auto self = shared_from_this();
    return Promise<void>::fulfilled().then(queue_, [self] {
        if (!self->exchangeCaptureState(CapturerState::stopped)) return false;
        self->notifyState(CapturerState::stopped);
        self->_state.mutate([](State& s) { s.dimensionsCompleter.reset(); });
        {
            // The next frame runs the output-size rule again and gives its size to new waiters,
            // also when it is the size the capturer had.
            std::lock_guard lock(self->mutex_);
            self->dimensionsGiven_ = false;
        }
        self->outputSizeRuleInputsChanged();
        return true;
    });
}

Promise<bool> VideoCapturer::restartCapture() {
    auto self = shared_from_this();
    return stopCapture().then(queue_, [self](bool) { return self->startCapture(); });
}

void VideoCapturer::revertFailedStart() {
    if (exchangeCaptureState(CapturerState::stopped)) notifyState(CapturerState::stopped);
}

void VideoCapturer::applyOutputSizeRule(const Dimensions& frameSize, const Dimensions& optionsDimensions, int64_t fps) {
    const OutputSizeRuleInput input{frameSize, optionsDimensions, fps};
    {
        // Every frame of a stream brings the same size and options: once they have been applied
        // (and the dimensions not changed since), there is nothing to do again.
        std::lock_guard lock(mutex_);
        if (lastOutputSizeRule_ && lastOutputSizeRule_->first == input && dimensions_ == lastOutputSizeRule_->second &&
            dimensionsGiven_) {
            return;
        }
    }
    // The frame fitted into the options' square, made encode-safe. A source asked for more than its
    // frames hold sends them at their own size: it only scales down.
    const auto target = toEncodeSafeDimensions(frameSize.aspectFit(std::max(optionsDimensions.width, optionsDimensions.height)));
    if (auto source = std::dynamic_pointer_cast<platform::webrtc::RTCVideoSource>(delegate())) {
        const auto rate = static_cast<int>(std::clamp<int64_t>(fps, 0, std::numeric_limits<int32_t>::max()));
        // The request is the same for every frame of a stream; the source keeps it, so it is only
        // made again when the size, the rate or the source changes.
        bool ask = false;
        {
            std::lock_guard lock(mutex_);
            const auto asked = std::make_pair(target, rate);
            if (requestedOutputFormat_ != asked || requestedOutputFormatOf_.lock() != source) {
                requestedOutputFormat_ = asked;
                requestedOutputFormatOf_ = source;
                ask = true;
            }
        }
        if (ask) source->adaptOutputFormat(target.width, target.height, rate);
    }
    setDimensions(target);
    std::lock_guard lock(mutex_);
    lastOutputSizeRule_.emplace(input, target);
}

const std::set<uint32_t>& VideoCapturer::supportedPixelFormats() { return supportedCapturePixelFormats(); }

int64_t VideoCapturer::createTimeStampNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);  // the system's uptime clock
    const double seconds = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    return static_cast<int64_t>(seconds * 1e9);
}

}  // namespace pelorix::sdk
