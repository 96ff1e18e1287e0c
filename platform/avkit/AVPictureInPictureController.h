#pragma once
// The platform's picture-in-picture controller over a sample-buffer display layer, headless: it
// keeps its settings, its possible and active states and a record of every call made on it and of
// what it asked its delegates.
//
// Possible: true at creation when the platform supports picture-in-picture and the content's layer
// hangs in a layer tree; afterwards the system's side changes it (setPictureInPicturePossible()).
// Active: startPictureInPicture() makes it active when possible (asking the playback delegate for
// its range and paused state, and telling the delegate will-start and did-start), otherwise the
// delegate hears failed-to-start; stopPictureInPicture() ends an active window (will-stop,
// did-stop). With automatic start from inline on, the application's will-resign-active
// notification starts picture-in-picture on the main queue when it is possible.
//
// Thread-safe: every method may be called from any thread. Delegate and observer calls are made
// without the controller's lock held, on the calling thread (the main queue for an automatic start).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/avkit/AVPictureInPictureControllerContentSource.h"
#include "platform/avkit/AVPictureInPictureControllerDelegate.h"
#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/foundation/NSKeyValueObservation.h"

namespace platform::avkit {

class AVPictureInPictureController : public std::enable_shared_from_this<AVPictureInPictureController> {
public:
    // One call on the controller or one thing it did, in order: "startPictureInPicture",
    // "stopPictureInPicture", "automaticStart", "setValue:forKey:controlsStyle", "possible" (a change
    // of the possible state), "willStart", "didStart", "failedToStart", "willStop", "didStop",
    // "timeRangeForPlayback", "isPlaybackPaused", "skipByInterval", "setPlaying",
    // "didTransitionToRenderSize", "skipCompleted"; `detail` holds the values involved.
    struct Record {
        std::string name;
        std::string detail;
        std::thread::id thread;
    };
    using KeyValue = std::variant<bool, int64_t, double, std::string>;
    using PossibleObserver = std::function<void(AVPictureInPictureController&,
                                                const platform::foundation::NSKeyValueObservedChange<bool>&)>;

    // Whether the platform supports picture-in-picture at all (true unless a test says otherwise).
    static bool isPictureInPictureSupported();
    static void setPictureInPictureSupported(bool supported);

    static std::shared_ptr<AVPictureInPictureController> create(AVPictureInPictureControllerContentSource contentSource);
    ~AVPictureInPictureController();
    AVPictureInPictureController(const AVPictureInPictureController&) = delete;
    AVPictureInPictureController& operator=(const AVPictureInPictureController&) = delete;

    const AVPictureInPictureControllerContentSource& contentSource() const { return contentSource_; }

    std::shared_ptr<AVPictureInPictureControllerDelegate> delegate() const;
    // Held weakly.
    void setDelegate(std::weak_ptr<AVPictureInPictureControllerDelegate> delegate);
    bool requiresLinearPlayback() const;
    void setRequiresLinearPlayback(bool on);
    bool canStartPictureInPictureAutomaticallyFromInline() const;
    void setCanStartPictureInPictureAutomaticallyFromInline(bool on);
    // Key-value coding of settings the controller has no property for.
    void setValue(KeyValue value, const std::string& key);
    std::optional<KeyValue> value(const std::string& key) const;

    bool isPictureInPicturePossible() const;
    bool isPictureInPictureActive() const;
    void startPictureInPicture();
    void stopPictureInPicture();

    // Observes isPictureInPicturePossible: with NSKeyValueObservingOptionInitial the observer is
    // called at once with the current value, with NSKeyValueObservingOptionNew on every change after.
    std::shared_ptr<platform::foundation::NSKeyValueObservation> observeIsPictureInPicturePossible(
        unsigned options, PossibleObserver observer);

    // The system's side.
    void setPictureInPicturePossible(bool possible);
    // The user skips in the window: the playback delegate is asked, and "skipCompleted" is recorded
    // when it calls the completion.
    void userSkip(media::CMTime interval);
    // The window is resized to this size in pixels.
    void transitionToRenderSize(media::CMVideoDimensions size);

    std::vector<Record> records() const;
    // The names of the records, in order.
    std::vector<std::string> recordNames() const;

private:
    struct Observation {
        unsigned options = 0;
        std::shared_ptr<PossibleObserver> observer;
    };
    explicit AVPictureInPictureController(AVPictureInPictureControllerContentSource contentSource);
    void record(std::string name, std::string detail = {}) EXCLUDES(mutex_);
    void startWindow(bool automatic) EXCLUDES(mutex_);

    const AVPictureInPictureControllerContentSource contentSource_;
    mutable platform::Mutex mutex_;
    std::weak_ptr<AVPictureInPictureControllerDelegate> delegate_ GUARDED_BY(mutex_);
    bool requiresLinearPlayback_ GUARDED_BY(mutex_) = false;
    bool canStartAutomatically_ GUARDED_BY(mutex_) = false;
    std::map<std::string, KeyValue> values_ GUARDED_BY(mutex_);
    bool possible_ GUARDED_BY(mutex_) = false;
    bool active_ GUARDED_BY(mutex_) = false;
    // A start or stop is under way (its delegate calls run outside the lock); others wait their turn
    // by doing nothing.
    bool transition_ GUARDED_BY(mutex_) = false;
    std::map<uint64_t, Observation> observations_ GUARDED_BY(mutex_);
    uint64_t nextObservation_ GUARDED_BY(mutex_) = 1;
    std::vector<Record> records_ GUARDED_BY(mutex_);
    uint64_t notificationToken_ = 0;  // set once by create(), read by the destructor
};

}  // namespace platform::avkit
