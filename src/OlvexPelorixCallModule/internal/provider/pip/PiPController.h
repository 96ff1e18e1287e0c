#pragma once
// Owns the picture-in-picture window's display layer and, once put on standby in a host view, the
// platform's picture-in-picture controller over that layer, set to start by itself when the
// application leaves the foreground. It answers the controller as a live call does: no seekable
// range (minus to plus infinity), never paused, skips nothing.
//
// Own it through std::shared_ptr (std::make_shared): the controller holds it weakly as its
// delegates. Threads: the operations are for the main queue, as the view work they do; the fields
// are locked, so they may be read from any thread. Delegate calls arrive on the controller's
// calling thread; the possible-state log runs where the platform reports the change.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/avkit/AVPictureInPictureController.h"
#include "platform/avkit/AVPictureInPictureVideoCallViewController.h"
#include "platform/avkit/AVSampleBufferDisplayLayer.h"
#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/foundation/NSKeyValueObservation.h"
#include "platform/uikit/UIView.h"

namespace olvex::callmodule {

class PiPController : public std::enable_shared_from_this<PiPController>,
                      public platform::avkit::AVPictureInPictureControllerDelegate,
                      public platform::avkit::AVPictureInPictureSampleBufferPlaybackDelegate {
public:
    // Where the possible-state lines go (the provider sends them to the host SDK's logger under
    // its tag); by default the package logger at debug level.
    using LogFunction = std::function<void(const std::string& message)>;

    explicit PiPController(bool isPortrait);

    std::shared_ptr<platform::avkit::AVSampleBufferDisplayLayer> bufferDisplayLayer() const;
    void setBufferDisplayLayer(std::shared_ptr<platform::avkit::AVSampleBufferDisplayLayer> layer);
    std::shared_ptr<platform::avkit::AVPictureInPictureVideoCallViewController> pipVideoCallViewController() const;
    void setPipVideoCallViewController(std::shared_ptr<platform::avkit::AVPictureInPictureVideoCallViewController> controller);
    // Made by initThenStandby(); null before.
    std::shared_ptr<platform::avkit::AVPictureInPictureController> pipController() const;
    void setPipController(std::shared_ptr<platform::avkit::AVPictureInPictureController> controller);
    // Held weakly.
    std::shared_ptr<platform::uikit::UIView> currentVideoView() const;
    void setCurrentVideoView(const std::shared_ptr<platform::uikit::UIView>& view);
    std::shared_ptr<platform::foundation::NSKeyValueObservation> pipPossibleObservation() const;
    void setPipPossibleObservation(std::shared_ptr<platform::foundation::NSKeyValueObservation> observation);
    bool isPortrait() const;
    void setIsPortrait(bool portrait);

    void setLog(LogFunction log);

    // Stores the flag and gives the layer its frame: 1080 x 1920 points from the origin when
    // portrait, 1920 x 1080 when not.
    void setPortrait(bool portrait);
    // Hangs the layer into the view's layer (behind its content, fitted with the aspect kept) and
    // makes the picture-in-picture controller over it, ready to start by itself from inline.
    // Nothing without a view.
    void initThenStandby(const std::shared_ptr<platform::uikit::UIView>& view);

    // AVPictureInPictureControllerDelegate.
    void pictureInPictureControllerWillStartPictureInPicture(platform::avkit::AVPictureInPictureController&) override {}
    void pictureInPictureControllerWillStopPictureInPicture(platform::avkit::AVPictureInPictureController&) override {}

    // AVPictureInPictureSampleBufferPlaybackDelegate.
    void pictureInPictureControllerSetPlaying(platform::avkit::AVPictureInPictureController&, bool) override {}
    platform::media::CMTimeRange pictureInPictureControllerTimeRangeForPlayback(
        platform::avkit::AVPictureInPictureController&) override;
    bool pictureInPictureControllerIsPlaybackPaused(platform::avkit::AVPictureInPictureController&) override { return false; }
    void pictureInPictureControllerDidTransitionToRenderSize(platform::avkit::AVPictureInPictureController&,
                                                             platform::media::CMVideoDimensions) override {}
    void pictureInPictureControllerSkipByInterval(platform::avkit::AVPictureInPictureController&, platform::media::CMTime,
                                                  std::function<void()> completionHandler) override;

    // The value of the controller's "controlsStyle" key.
    static constexpr int64_t kControlsStyle = 1;

private:
    void log(const std::string& message) const;

    mutable platform::Mutex mutex_;
    std::shared_ptr<platform::avkit::AVSampleBufferDisplayLayer> bufferDisplayLayer_ GUARDED_BY(mutex_);
    std::shared_ptr<platform::avkit::AVPictureInPictureVideoCallViewController> pipVideoCallViewController_
        GUARDED_BY(mutex_);
    std::shared_ptr<platform::avkit::AVPictureInPictureController> pipController_ GUARDED_BY(mutex_);
    std::weak_ptr<platform::uikit::UIView> currentVideoView_ GUARDED_BY(mutex_);
    std::shared_ptr<platform::foundation::NSKeyValueObservation> pipPossibleObservation_ GUARDED_BY(mutex_);
    bool isPortrait_ GUARDED_BY(mutex_) = false;
    LogFunction log_ GUARDED_BY(mutex_);
};

}  // namespace olvex::callmodule
