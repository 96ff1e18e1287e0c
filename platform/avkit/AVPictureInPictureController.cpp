/*
 * Drives the picture-in-picture window as a small state machine whose flags, settings, observers
 * and records share one mutex. A start or stop runs in three steps: under the lock it decides and
 * marks a transition, with the lock released it calls the delegates, then it locks again to commit
 * the new active state. Requests from the app and from the resign-active notification meet in
 * startWindow(), which treats them differently only when deciding. Changes of the possible state
 * reach observers through a copy of the observer list taken under the lock.
 */
#include "platform/avkit/AVPictureInPictureController.h"

#include <sstream>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/uikit/NotificationCenter.h"

namespace platform::avkit {
namespace {

// Atomic because the static accessors have no instance, and so no mutex_, to guard it.
std::atomic<bool> gSupported{true};

std::string describe(const AVPictureInPictureController::KeyValue& value) {
    // boolalpha makes a bool read "true" instead of "1"; numbers use the stream's default format,
    // so 1.23456789 becomes "1.23457".
    return std::visit(
        [](const auto& v) {
            std::ostringstream out;
            out << std::boolalpha << v;
            return out.str();
        },
        value);
}

std::string describe(const media::CMTime& time) {
    if (time.isPositiveInfinity()) return "+inf";
    if (time.isNegativeInfinity()) return "-inf";
    if (!time.isValid()) return "invalid";
    return std::to_string(time.value) + "/" + std::to_string(time.timescale);
}

}  // namespace

bool AVPictureInPictureController::isPictureInPictureSupported() { return gSupported.load(); }

void AVPictureInPictureController::setPictureInPictureSupported(bool supported) { gSupported = supported; }

AVPictureInPictureController::AVPictureInPictureController(AVPictureInPictureControllerContentSource contentSource)
    : contentSource_(std::move(contentSource)) {
    const auto& layer = contentSource_.sampleBufferDisplayLayer();
    // Support is read once, here: switching it off later leaves existing controllers as they are.
    // A null layer gives false before superlayer() is reached.
    possible_ = isPictureInPictureSupported() && layer && layer->superlayer() != nullptr;
}

std::shared_ptr<AVPictureInPictureController> AVPictureInPictureController::create(
    AVPictureInPictureControllerContentSource contentSource) {
    std::shared_ptr<AVPictureInPictureController> controller(new AVPictureInPictureController(std::move(contentSource)));
    std::weak_ptr<AVPictureInPictureController> weak = controller;
    // Registered here and not in the constructor because a weak pointer exists only once a
    // shared_ptr owns the object. The callback holds it weakly; a strong capture would keep the
    // controller alive as long as the registration, and the destructor that removes the
    // registration would not run.
    controller->notificationToken_ = platform::uikit::NotificationCenter::defaultCenter().addObserver(
        platform::uikit::UIApplicationWillResignActiveNotification, platform::dispatch::DispatchQueue::main(),
        [weak](const std::string&) {
            if (auto self = weak.lock()) self->startWindow(true);
        });
    return controller;
}

AVPictureInPictureController::~AVPictureInPictureController() {
    platform::uikit::NotificationCenter::defaultCenter().removeObserver(notificationToken_);
}

void AVPictureInPictureController::record(std::string name, std::string detail) {
    std::lock_guard lock(mutex_);
    // The thread stored is the one running this call, so record on the thread that does the work.
    // Takes mutex_ itself; code already holding the lock pushes to records_ directly.
    records_.push_back({std::move(name), std::move(detail), std::this_thread::get_id()});
}

std::shared_ptr<AVPictureInPictureControllerDelegate> AVPictureInPictureController::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void AVPictureInPictureController::setDelegate(std::weak_ptr<AVPictureInPictureControllerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

bool AVPictureInPictureController::requiresLinearPlayback() const {
    std::lock_guard lock(mutex_);
    return requiresLinearPlayback_;
}

void AVPictureInPictureController::setRequiresLinearPlayback(bool on) {
    std::lock_guard lock(mutex_);
    requiresLinearPlayback_ = on;
}

bool AVPictureInPictureController::canStartPictureInPictureAutomaticallyFromInline() const {
    std::lock_guard lock(mutex_);
    return canStartAutomatically_;
}

void AVPictureInPictureController::setCanStartPictureInPictureAutomaticallyFromInline(bool on) {
    std::lock_guard lock(mutex_);
    canStartAutomatically_ = on;
}

void AVPictureInPictureController::setValue(KeyValue value, const std::string& key) {
    // Must come before the lock, which record() takes too, and before value is moved from below.
    record("setValue:forKey:" + key, describe(value));
    std::lock_guard lock(mutex_);
    values_[key] = std::move(value);
}

std::optional<AVPictureInPictureController::KeyValue> AVPictureInPictureController::value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

bool AVPictureInPictureController::isPictureInPicturePossible() const {
    std::lock_guard lock(mutex_);
    return possible_;
}

bool AVPictureInPictureController::isPictureInPictureActive() const {
    std::lock_guard lock(mutex_);
    return active_;
}

void AVPictureInPictureController::startPictureInPicture() {
    record("startPictureInPicture");
    startWindow(false);
}

// For a possible automatic start with a live playback delegate the records run automaticStart,
// willStart, timeRangeForPlayback, isPlaybackPaused, didStart. An explicit start that is not
// possible gives startPictureInPicture, failedToStart.
void AVPictureInPictureController::startWindow(bool automatic) {
    const auto thread = std::this_thread::get_id();
    bool start = false;
    {
        // The decision and its records go together, so the record shows starts and stops in the
        // order they took effect.
        std::lock_guard lock(mutex_);
        if (active_ || transition_) return;
        // An automatic start that is not allowed ends silently, with no record and no failure
        // callback; only an explicit start goes on to report failure.
        if (automatic && (!canStartAutomatically_ || !possible_)) return;
        start = possible_;
        // Set only when the start goes ahead, so the failure path has no transition to clear.
        transition_ = start;
        if (automatic) records_.push_back({"automaticStart", {}, thread});
        records_.push_back(start ? Record{"willStart", {}, thread} : Record{"failedToStart", "not possible", thread});
    }
    // One strong reference serves the whole start, so will-start and did-start reach the same
    // delegate even if setDelegate() runs in between. The local hides the method's name, hence
    // this->.
    auto delegate = this->delegate();
    if (!start) {
        if (delegate) delegate->pictureInPictureControllerFailedToStartPictureInPicture(*this, "not possible");
        return;
    }
    if (delegate) delegate->pictureInPictureControllerWillStartPictureInPicture(*this);
    // The window still becomes active when the playback delegate is gone; only the two questions
    // are skipped. During them isPictureInPictureActive() still returns false.
    if (auto playback = contentSource_.sampleBufferPlaybackDelegate()) {
        auto range = playback->pictureInPictureControllerTimeRangeForPlayback(*this);
        record("timeRangeForPlayback", describe(range.start) + " " + describe(range.duration));
        bool paused = playback->pictureInPictureControllerIsPlaybackPaused(*this);
        record("isPlaybackPaused", paused ? "true" : "false");
    }
    {
        std::lock_guard lock(mutex_);
        // Both flags change under one lock. If transition_ were cleared first in a separate step,
        // a second start could slip in between.
        active_ = true;
        transition_ = false;
        records_.push_back({"didStart", {}, thread});
    }
    if (delegate) delegate->pictureInPictureControllerDidStartPictureInPicture(*this);
}

void AVPictureInPictureController::stopPictureInPicture() {
    const auto thread = std::this_thread::get_id();
    {
        std::lock_guard lock(mutex_);
        records_.push_back({"stopPictureInPicture", {}, thread});
        // The request is recorded even when there is nothing to stop. A stop made from the
        // did-start callback works, since the transition has ended by then.
        if (!active_ || transition_) return;
        transition_ = true;
        records_.push_back({"willStop", {}, thread});
    }
    auto delegate = this->delegate();
    if (delegate) delegate->pictureInPictureControllerWillStopPictureInPicture(*this);
    {
        std::lock_guard lock(mutex_);
        // Until this point the controller still counts as active, also during the will-stop
        // callback.
        active_ = false;
        transition_ = false;
        records_.push_back({"didStop", {}, thread});
    }
    if (delegate) delegate->pictureInPictureControllerDidStopPictureInPicture(*this);
}

std::shared_ptr<platform::foundation::NSKeyValueObservation> AVPictureInPictureController::observeIsPictureInPicturePossible(
    unsigned options, PossibleObserver observer) {
    // Shared so that the copies made for a notification use one callable and keep it alive if the
    // observation is removed meanwhile.
    auto shared = std::make_shared<PossibleObserver>(std::move(observer));
    uint64_t id;
    bool current;
    {
        std::lock_guard lock(mutex_);
        id = nextObservation_++;
        observations_[id] = {options, shared};
        // Read under the same lock as the registration: a change is either already in this value
        // or finds the observer in the map.
        current = possible_;
    }
    if (options & platform::foundation::NSKeyValueObservingOptionInitial) {
        platform::foundation::NSKeyValueObservedChange<bool> change;
        if (options & platform::foundation::NSKeyValueObservingOptionNew) change.newValue = current;
        (*shared)(*this, change);
    }
    std::weak_ptr<AVPictureInPictureController> weak = weak_from_this();
    return std::make_shared<platform::foundation::NSKeyValueObservation>([weak, id] {
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->mutex_);
            self->observations_.erase(id);
        }
    });
}

// Leaves active_ alone, so becoming impossible does not end a window that is already open.
void AVPictureInPictureController::setPictureInPicturePossible(bool possible) {
    std::vector<Observation> toCall;
    bool old;
    {
        std::lock_guard lock(mutex_);
        old = possible_;
        if (old == possible) return;
        possible_ = possible;
        // Copied so that observers can add or remove observations while being called. One removed
        // after this copy may still be called for this change.
        for (const auto& [id, observation] : observations_) toCall.push_back(observation);
    }
    record("possible", possible ? "true" : "false");
    for (const auto& observation : toCall) {
        // Without the New option an observer hears no changes, even if it asked for Old.
        if (!(observation.options & platform::foundation::NSKeyValueObservingOptionNew)) continue;
        platform::foundation::NSKeyValueObservedChange<bool> change;
        change.newValue = possible;
        if (observation.options & platform::foundation::NSKeyValueObservingOptionOld) change.oldValue = old;
        (*observation.observer)(*this, change);
    }
}

void AVPictureInPictureController::userSkip(media::CMTime interval) {
    record("skipByInterval", describe(interval));
    auto playback = contentSource_.sampleBufferPlaybackDelegate();
    if (!playback) return;
    std::weak_ptr<AVPictureInPictureController> weak = weak_from_this();
    // The completion holds the controller weakly, so a delegate may keep it and call it late; once
    // the controller is gone it does nothing.
    playback->pictureInPictureControllerSkipByInterval(*this, interval, [weak] {
        if (auto self = weak.lock()) self->record("skipCompleted");
    });
}

void AVPictureInPictureController::transitionToRenderSize(media::CMVideoDimensions size) {
    record("didTransitionToRenderSize", std::to_string(size.width) + "x" + std::to_string(size.height));
    if (auto playback = contentSource_.sampleBufferPlaybackDelegate()) {
        playback->pictureInPictureControllerDidTransitionToRenderSize(*this, size);
    }
}

std::vector<AVPictureInPictureController::Record> AVPictureInPictureController::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> AVPictureInPictureController::recordNames() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& r : records_) names.push_back(r.name);
    return names;
}

}  // namespace platform::avkit
