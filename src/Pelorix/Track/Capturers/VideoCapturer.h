#pragma once
// The base of every producer of frames for a local video track: the capture state, the size of the
// delivered frames (`dimensions`), a one-shot waiter for the first known size, and the observers.
//
// Threads: start/stop/restart steps and their continuations run on the capturer's serial queue
// "PelorixSDK.videoCapturer"; `dimensions` and `captureState` may be read from any thread (they are
// guarded); observers are called on the notification queue. The frame destination (the track's
// RTCVideoSource or a VideoCaptureInterceptor) is held weakly.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "Pelorix/Protocols/VideoCapturerDelegate.h"
#include "Pelorix/Support/Completer.h"
#include "Pelorix/Support/Loggable.h"
#include "Pelorix/Support/MulticastDelegate.h"
#include "Pelorix/Support/PromiseHelpers.h"
#include "Pelorix/Support/StateSync.h"
#include "Pelorix/Types/Dimensions.h"
#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/webrtc/RTCVideoCapturer.h"

namespace pelorix::sdk {

enum class VideoCapturerState { stopped = 0, started = 1 };

// The printed form used in log labels: "stopped" or "started".
std::string_view toString(VideoCapturerState state);

class VideoCapturer : public std::enable_shared_from_this<VideoCapturer>,
                      public Loggable,
                      public MulticastDelegateProtocol<VideoCapturerDelegate> {
public:
    using CapturerState = VideoCapturerState;
    // Construction from a raw value; nothing for a value other than 0 and 1.
    static std::optional<CapturerState> capturerStateFromRawValue(int raw);

    struct State {
        Completer<Dimensions> dimensionsCompleter;
    };

    explicit VideoCapturer(std::weak_ptr<platform::webrtc::RTCVideoCapturerDelegate> delegate);
    ~VideoCapturer() override;

    // Resolve on queue(); answer true only when the capture state changed.
    virtual Promise<bool> startCapture();
    virtual Promise<bool> stopCapture();
    // Stop, then start whatever the stop answered; answers the start's value.
    virtual Promise<bool> restartCapture();

    // The WebRTC capturer object named in every frame handed over; none in the base class.
    virtual std::shared_ptr<platform::webrtc::RTCVideoCapturer> capturer() const { return nullptr; }

    std::shared_ptr<platform::webrtc::RTCVideoCapturerDelegate> delegate() const { return delegate_.lock(); }
    std::optional<Dimensions> dimensions() const;
    // Every assignment runs the change rule: on a change, log, notify the observers and feed the
    // dimensions waiter (a size fulfils it; none resets a waiter that held a size).
    void setDimensions(const std::optional<Dimensions>& dimensions);
    CapturerState captureState() const;

    // The waiter for the first known size, on q; fails with makeError after `seconds`, or with
    // "resetting pending promise" when the capturer stops first.
    template <class MakeError>
    Promise<Dimensions> waitForDimensions(QueuePtr q, double seconds, MakeError makeError) {
        return _state.mutate([&](State& s) { return s.dimensionsCompleter.wait(q, seconds, std::move(makeError)); });
    }
    StateSync<State>& state() { return _state; }

    const QueuePtr& queue() const { return queue_; }

    void add(const std::shared_ptr<VideoCapturerDelegate>& delegate) override { delegates_.add(delegate); }
    void remove(const std::shared_ptr<VideoCapturerDelegate>& delegate) override { delegates_.remove(delegate); }
    void removeAllDelegates() override { delegates_.removeAllDelegates(); }

    // The pixel formats the WebRTC pixel-buffer wrapper accepts (computed once, on the WebRTC queue).
    static const std::set<uint32_t>& supportedPixelFormats();
    // The system uptime in nanoseconds.
    static int64_t createTimeStampNs();

protected:
    // The output-size rule of the buffer-fed and screen capturers: fits the frame size into a square
    // of the options' larger side (scaling it up or down) and makes it encode-safe. Asks a
    // video-source destination to adapt to that size at `fps` (the source itself only scales down)
    // and assigns the same size to `dimensions`.
    void applyOutputSizeRule(const Dimensions& frameSize, const Dimensions& optionsDimensions, int64_t fps);
    // The same rule for a frame, reading the options (`readOptions() -> std::pair<Dimensions, int64_t>`)
    // only when it has to run: a frame of the size it last ran for, with neither the options nor the
    // dimensions changed since, takes no lock. A subclass whose options feed the rule calls
    // outputSizeRuleInputsChanged() after each change of them.
    template <class ReadOptions>
    void applyOutputSizeRule(const Dimensions& frameSize, ReadOptions&& readOptions) {
        // The generation is read before the options, so a change made after this read leaves the
        // record below out of date instead of letting it stand for options not read.
        const uint32_t generation = outputSizeRuleGeneration_.load(std::memory_order_acquire);
        const auto key = outputSizeRuleKey(frameSize, generation);
        if (key && outputSizeRuleApplied_.load(std::memory_order_acquire) == *key) return;
        const auto [optionsDimensions, fps] = readOptions();
        applyOutputSizeRule(frameSize, optionsDimensions, fps);
        if (key) outputSizeRuleApplied_.store(*key, std::memory_order_release);
    }
    void outputSizeRuleInputsChanged() { outputSizeRuleGeneration_.fetch_add(1, std::memory_order_acq_rel); }
    // Puts the capture state back to stopped after a device failed to start, so that the next start
    // tries the device again instead of answering false.
    void revertFailedStart();

    MulticastDelegate<VideoCapturerDelegate> delegates_;

private:
    bool exchangeCaptureState(CapturerState target);
    void notifyState(CapturerState state);

    QueuePtr queue_;
    std::weak_ptr<platform::webrtc::RTCVideoCapturerDelegate> delegate_;
    StateSync<State> _state;
    mutable platform::Mutex mutex_;  // guards dimensions_, captureState_ and the output-size rule's memory
    std::optional<Dimensions> dimensions_ GUARDED_BY(mutex_);
    // dimensions_ has been given to the dimensions' waiters since the last stop dropped it.
    bool dimensionsGiven_ GUARDED_BY(mutex_) = false;
    CapturerState captureState_ GUARDED_BY(mutex_) = CapturerState::stopped;
    // The last output format asked of the destination source (asked again only when it changes).
    std::optional<std::pair<Dimensions, int>> requestedOutputFormat_;
    std::weak_ptr<void> requestedOutputFormatOf_;
    // The inputs of the output-size rule last applied and the dimensions they gave.
    struct OutputSizeRuleInput {
        Dimensions frameSize;
        Dimensions optionsDimensions;
        int64_t fps = 0;
        bool operator==(const OutputSizeRuleInput&) const = default;
    };
    std::optional<std::pair<OutputSizeRuleInput, Dimensions>> lastOutputSizeRule_ GUARDED_BY(mutex_);  // guarded by mutex_

    // The record of the lock-free check: the frame size the rule last ran for and the generation of
    // its inputs then, in one word (sides of 1...65535; a frame outside that always runs the rule).
    // The generation moves on every change of the dimensions or of a subclass's options.
    static std::optional<uint64_t> outputSizeRuleKey(const Dimensions& frameSize, uint32_t generation) {
        if (frameSize.width < 1 || frameSize.width > 0xFFFF || frameSize.height < 1 || frameSize.height > 0xFFFF) {
            return std::nullopt;
        }
        return (uint64_t{generation} << 32) | (static_cast<uint64_t>(frameSize.width) << 16) |
               static_cast<uint64_t>(frameSize.height);
    }
    std::atomic<uint32_t> outputSizeRuleGeneration_{0};
    std::atomic<uint64_t> outputSizeRuleApplied_{0};  // 0: none (no key is 0)
};

}  // namespace pelorix::sdk
