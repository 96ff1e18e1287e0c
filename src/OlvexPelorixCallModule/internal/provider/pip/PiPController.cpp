/*
 * Prepares a sample-buffer layer for picture-in-picture and reports when the platform says the
 * window is possible. The constructor makes the layer, and initThenStandby() sizes it, hangs it in
 * the host view, builds the controller over it and starts observing. The accessors each take the
 * mutex for a single field, and the larger operations go through them, so no lock is held while
 * the platform or the log sink is called. That matters because the observer's callback comes back
 * into the same accessors.
 */
#include "OlvexPelorixCallModule/internal/provider/pip/PiPController.h"

#include <optional>

#include "Pelorix/Support/Loggable.h"

namespace olvex::callmodule {

using platform::avkit::AVPictureInPictureController;
using platform::avkit::AVSampleBufferDisplayLayer;

namespace {

// An optional flag as the host's logs write it: "Optional(true)", or "nil".
std::string optionalText(const std::optional<bool>& value) {
    // "nil" covers both a change that carries no new value and a missing controller.
    if (!value) return "nil";
    return *value ? "Optional(true)" : "Optional(false)";
}

}  // namespace

// The orientation is only stored here; the layer gets its frame when setPortrait() runs, at the
// latest from initThenStandby().
PiPController::PiPController(bool isPortrait)
    : bufferDisplayLayer_(std::make_shared<AVSampleBufferDisplayLayer>()),
      pipVideoCallViewController_(std::make_shared<platform::avkit::AVPictureInPictureVideoCallViewController>()),
      isPortrait_(isPortrait) {}

std::shared_ptr<AVSampleBufferDisplayLayer> PiPController::bufferDisplayLayer() const {
    std::lock_guard lock(mutex_);
    return bufferDisplayLayer_;
}

// A replacement layer is not given a frame here, and a controller already made is not rebuilt over
// it; the next setPortrait() sizes the new layer.
void PiPController::setBufferDisplayLayer(std::shared_ptr<AVSampleBufferDisplayLayer> layer) {
    std::lock_guard lock(mutex_);
    bufferDisplayLayer_ = std::move(layer);
}

std::shared_ptr<platform::avkit::AVPictureInPictureVideoCallViewController> PiPController::pipVideoCallViewController() const {
    std::lock_guard lock(mutex_);
    return pipVideoCallViewController_;
}

void PiPController::setPipVideoCallViewController(
    std::shared_ptr<platform::avkit::AVPictureInPictureVideoCallViewController> controller) {
    std::lock_guard lock(mutex_);
    pipVideoCallViewController_ = std::move(controller);
}

std::shared_ptr<AVPictureInPictureController> PiPController::pipController() const {
    std::lock_guard lock(mutex_);
    return pipController_;
}

void PiPController::setPipController(std::shared_ptr<AVPictureInPictureController> controller) {
    std::lock_guard lock(mutex_);
    pipController_ = std::move(controller);
}

// Gives null once the view has been destroyed, as the weak reference does not keep it alive.
std::shared_ptr<platform::uikit::UIView> PiPController::currentVideoView() const {
    std::lock_guard lock(mutex_);
    return currentVideoView_.lock();
}

void PiPController::setCurrentVideoView(const std::shared_ptr<platform::uikit::UIView>& view) {
    std::lock_guard lock(mutex_);
    currentVideoView_ = view;
}

std::shared_ptr<platform::foundation::NSKeyValueObservation> PiPController::pipPossibleObservation() const {
    std::lock_guard lock(mutex_);
    return pipPossibleObservation_;
}

void PiPController::setPipPossibleObservation(std::shared_ptr<platform::foundation::NSKeyValueObservation> observation) {
    std::lock_guard lock(mutex_);
    pipPossibleObservation_ = std::move(observation);
}

bool PiPController::isPortrait() const {
    std::lock_guard lock(mutex_);
    return isPortrait_;
}

// Changes the flag alone; setPortrait() is the call that also resizes the layer.
void PiPController::setIsPortrait(bool portrait) {
    std::lock_guard lock(mutex_);
    isPortrait_ = portrait;
}

// An empty function brings back the package logger.
void PiPController::setLog(LogFunction log) {
    std::lock_guard lock(mutex_);
    log_ = std::move(log);
}

// The sink is copied under the lock and called after it is released, so it may call back into this
// object, even setLog(), without deadlocking.
void PiPController::log(const std::string& message) const {
    LogFunction sink;
    {
        std::lock_guard lock(mutex_);
        sink = log_;
    }
    if (sink) {
        sink(message);
    } else {
        pelorix::sdk::logFor<PiPController>(message);
    }
}

void PiPController::setPortrait(bool portrait) {
    setIsPortrait(portrait);
    const platform::uikit::CGRect frame = portrait ? platform::uikit::CGRect(0, 0, 1080, 1920)
                                                   : platform::uikit::CGRect(0, 0, 1920, 1080);
    if (auto layer = bufferDisplayLayer()) layer->setFrame(frame);
}

void PiPController::initThenStandby(const std::shared_ptr<platform::uikit::UIView>& view) {
    if (!view) return;
    setCurrentVideoView(view);
    // Passes the stored flag back through setPortrait() for its side effect: the layer has its
    // frame before it joins the view.
    setPortrait(isPortrait());
    auto layer = bufferDisplayLayer();
    layer->setVideoGravity(platform::avkit::AVLayerVideoGravity::resizeAspect);
    view->layer().addSublayer(layer);
    // A negative z position draws the layer behind sibling layers left at the default 0, though it
    // was added last.
    layer->setZPosition(-100);

    // weak_from_this() is empty unless a shared_ptr already owns this object, and the controller
    // would then have no delegate to ask.
    platform::avkit::AVPictureInPictureControllerContentSource source(layer, weak_from_this());
    auto controller = AVPictureInPictureController::create(std::move(source));
    // Must come before the observation below, whose callback reads the active state through
    // pipController().
    setPipController(controller);
    controller->setRequiresLinearPlayback(true);
    controller->setValue(kControlsStyle, "controlsStyle");
    controller->setCanStartPictureInPictureAutomaticallyFromInline(true);
    controller->setDelegate(weak_from_this());

    // Without platform support the layer and controller set up above stay in place, and just the
    // observation is skipped.
    if (!AVPictureInPictureController::isPictureInPictureSupported()) return;
    // A strong capture would let the observation, which this object stores, keep its own owner
    // alive.
    std::weak_ptr<PiPController> weak = weak_from_this();
    auto observation = controller->observeIsPictureInPicturePossible(
        platform::foundation::NSKeyValueObservingOptionInitial | platform::foundation::NSKeyValueObservingOptionNew,
        [weak](AVPictureInPictureController&, const platform::foundation::NSKeyValueObservedChange<bool>& change) {
            auto self = weak.lock();
            if (!self) return;
            std::optional<bool> active;
            if (auto pip = self->pipController()) active = pip->isPictureInPictureActive();
            self->log("isPictureInPicturePossible: " + optionalText(change.newValue) + " isActive: " + optionalText(active));
        });
    // Kept in a field because the observation ends when its token is released.
    setPipPossibleObservation(std::move(observation));
}

platform::media::CMTimeRange PiPController::pictureInPictureControllerTimeRangeForPlayback(AVPictureInPictureController&) {
    return {platform::media::CMTime::negativeInfinity(), platform::media::CMTime::positiveInfinity()};
}

void PiPController::pictureInPictureControllerSkipByInterval(AVPictureInPictureController&, platform::media::CMTime,
                                                             std::function<void()> completionHandler) {
    // Nothing is skipped, but the completion still has to run so that the platform knows the
    // request is finished.
    if (completionHandler) completionHandler();
}

}  // namespace olvex::callmodule
