#pragma once
// The base of every producer of frames for a local video track: the capture state, the size of the
// delivered frames (`dimensions`), a one-shot waiter for the first known size, and the observers.
//
// Threads: start/stop/restart steps and their continuations run on the capturer's serial queue
// "PelorixSDK.videoCapturer"; `dimensions` and `captureState` may be read from any thread (they are
// guarded); observers are called on the notification queue. The frame destination (the track's
// RTCVideoSource or a VideoCaptureInterceptor) is held weakly.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "Pelorix/Extensions/Loggable.h"
#include "Pelorix/Protocols/VideoCapturerDelegate.h"
#include "Pelorix/Support/Completer.h"
#include "Pelorix/Support/MulticastDelegate.h"
#include "Pelorix/Support/PromiseHelpers.h"
#include "Pelorix/Support/StateSync.h"
#include "Pelorix/Types/Dimensions.h"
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
    // of the options' larger side and makes it encode-safe; a frame within the square keeps its own
    // size (sources never scale up, so that is the size they send). Asks a video-source destination
    // to adapt to that size at `fps` and assigns the same size to `dimensions`.
    void applyOutputSizeRule(const Dimensions& frameSize, const Dimensions& optionsDimensions, int64_t fps);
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
    mutable std::mutex mutex_;  // guards dimensions_, captureState_ and the output-size rule's memory
    std::optional<Dimensions> dimensions_;
    CapturerState captureState_ = CapturerState::stopped;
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
    std::optional<std::pair<OutputSizeRuleInput, Dimensions>> lastOutputSizeRule_;  // guarded by mutex_
};

}  // namespace pelorix::sdk
