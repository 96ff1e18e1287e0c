// The provider's views and picture-in-picture: which track goes on which host view, which track the
// picture-in-picture shows, its controller, and the application's activity.
#include "OlvexPelorixCallModule/internal/provider/PelorixProvider.h"
#include "Pelorix/Core/Room.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Track/Track.h"
#include "Pelorix/Track/VideoTrack.h"
#include "Pelorix/Views/VideoView.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/QueueCheck.h"
#include "platform/host/Logger.h"
#include "platform/host/Utils.h"
#include "platform/uikit/UIView.h"

#if __has_include("OlvexPelorixCallModule/internal/provider/pip/PiPViewRenderer.h")
// Set to 1 when the renderer's header is found at compile time. With 0, makePiPRenderer gives
// null, so code that touches pipView_ has to stay under this switch; track selection and the host
// views work either way.
#define PELORIX_PROVIDER_PIP 1
#include "OlvexPelorixCallModule/internal/provider/pip/PiPController.h"
#include "OlvexPelorixCallModule/internal/provider/pip/PiPViewRenderer.h"
#else
#define PELORIX_PROVIDER_PIP 0
#endif

namespace olvex::callmodule {

using pelorix::sdk::RemoteParticipant;
using pelorix::sdk::Track;
using platform::dispatch::DispatchQueue;
using platform::uikit::UIView;

namespace {

// Gives back the same object as a Track when it really is a video track. Null and any other kind
// of track both come out as null, so callers need only one check.
std::shared_ptr<Track> videoTrackOrNone(const std::shared_ptr<Track>& track) {
    return std::dynamic_pointer_cast<pelorix::sdk::VideoTrack>(track) ? track : nullptr;
}

// Looks at the first video publication alone and ignores its mute state, unlike liveVideosOf. The
// result is null when there is no publication, or when the first one has no track.
std::shared_ptr<Track> firstVideoTrack(const std::shared_ptr<pelorix::sdk::Participant>& participant) {
    const auto videos = participant->videoTracks();
    return videos.empty() ? nullptr : videoTrackOrNone(videos.front()->track());
}

// The subscribed, unmuted video tracks of the sessions of `identity` in `room`.
std::vector<std::shared_ptr<Track>> liveVideosOf(const pelorix::sdk::Room& room, const std::string& identity) {
    std::vector<std::shared_ptr<Track>> out;
    for (const auto& [sid, remote] : room.remoteParticipants()) {
        // The loop goes on after a match because one identity can have several sessions in the
        // room; their videos are gathered into one list, in the order the sessions are met.
        if (!remote || remote->identity() != identity) continue;
        for (const auto& publication : remote->videoTracks()) {
            if (publication->muted()) continue;
            if (auto track = videoTrackOrNone(publication->track())) out.push_back(track);
        }
    }
    return out;
}

}  // namespace

#if PELORIX_PROVIDER_PIP
std::shared_ptr<PiPViewRenderer> PelorixProvider::makePiPRenderer() { return std::make_shared<PiPViewRenderer>(); }
#else
std::shared_ptr<PiPViewRenderer> PelorixProvider::makePiPRenderer() { return nullptr; }
#endif

// --- Application activity -----------------------------------------------------------------------

void PelorixProvider::applicationDidBecomeActive() {
    {
        // The lock covers only the flag and is released before the renderer and the controller are
        // called.
        std::lock_guard lock(mutex_);
        applicationInactive_ = false;
    }
#if PELORIX_PROVIDER_PIP
    pipView_->setState(PiPViewRenderer::RenderingState::stopped);
    if (auto controller = pipController()) {
        if (auto platformController = controller->pipController()) platformController->stopPictureInPicture();
    }
#endif
    log("PiPViewRenderer stopped rendering");
}

// The flag outlives this call: setPiPViewVideoTrack reads it on each switch, so a track that takes
// over while the application is inactive goes straight to rendering instead of preheating.
void PelorixProvider::applicationWillResignActive() {
    {
        std::lock_guard lock(mutex_);
        applicationInactive_ = true;
    }
#if PELORIX_PROVIDER_PIP
    pipView_->setState(PiPViewRenderer::RenderingState::rendering);
#endif
    log("PiPViewRenderer started rendering");
}

void PelorixProvider::stopPictureInPicture() {
#if PELORIX_PROVIDER_PIP
    // Only a rendering view is stopped; one that is preheating or showing the disconnected state
    // is left as it is. applicationInactive_ isn't touched here, so a switch to a new track while
    // inactive starts rendering again.
    if (pipView_->getState() != PiPViewRenderer::RenderingState::rendering) return;
    pipView_->setState(PiPViewRenderer::RenderingState::stopped);
    if (auto controller = pipController()) {
        if (auto platformController = controller->pipController()) platformController->stopPictureInPicture();
    }
#endif
}

void PelorixProvider::showDisconnectedInPiP() {
#if PELORIX_PROVIDER_PIP
    pipView_->setState(PiPViewRenderer::RenderingState::disconnected);
    pipView_->renderText("Disconnected");
#endif
}

// --- Host views ---------------------------------------------------------------------------------

void PelorixProvider::attachVideoTrackToView(const std::string& participantId, int num,
                                             std::shared_ptr<UIView>& videoView) {
    // Null when the host's view is not a VideoView. The local branch then gives up, while the
    // remote branch skips only setTrack and can still go on to prepare the picture-in-picture
    // controller.
    auto view = std::dynamic_pointer_cast<pelorix::sdk::VideoView>(videoView);
    if (participantId.empty()) {
        // The local participant's own video: the camera when there is one.
        if (!view) return;
        std::shared_ptr<Track> track;
        if (auto local = currentLocalParticipant()) {
            if (auto camera = cameraPublication(local)) {
                track = videoTrackOrNone(camera->track());
            } else {
                track = firstVideoTrack(local);
            }
        }
        // A null track is passed on purpose: without a local participant or a video, the view is
        // cleared. The remote branch differs, leaving the view untouched when it finds no track.
        view->setTrack(track);
        return;
    }

    auto current = room();
    if (!current) return;
    std::shared_ptr<RemoteParticipant> participant;
    for (const auto& [sid, remote] : current->remoteParticipants()) {
        if (remote->identity() == participantId) {
            participant = remote;
            break;
        }
    }
    if (!participant) return;
    auto track = getVideoTrack(num, participant);
    if (!track) return;
    if (view) view->setTrack(track);

    // The controller is prepared only from the view whose track picture-in-picture shows now;
    // other views end here.
    if (currentPipTrack() != track) return;
    std::weak_ptr<PelorixProvider> weak = weak_from_this();
    std::weak_ptr<UIView> weakView = videoView;
    std::weak_ptr<Track> weakTrack = track;
    // The block holds only weak references during the one-second wait, so it keeps neither the
    // provider, the view nor the track alive. If the track is gone by then, isPortraitMode gets
    // null and answers landscape; if the view is gone, the controller is built with a carrier that
    // has no parent.
    DispatchQueue::main()->asyncAfter(1.0, [weak, weakView, weakTrack] {
        auto self = weak.lock();
        if (!self) return;
        const bool portrait = isPortraitMode(weakTrack.lock());
        self->newPiPController(weakView.lock(), portrait);
    });
}

// Dimensions decide when they are known: 720 x 1280 is portrait, while 1280 x 720 and a square are
// not. The track's name is consulted only while there are no dimensions.
bool PelorixProvider::isPortraitMode(const std::shared_ptr<Track>& videoTrack) {
    if (!videoTrack) return false;
    if (auto dimensions = videoTrack->dimensions()) return dimensions->width < dimensions->height;
    return videoTrack->name() == "local-ios";
}

void PelorixProvider::newPiPController(const std::shared_ptr<UIView>& videoView, bool portrait) {
    PELORIX_DCHECK_ON_MAIN();
    // One controller serves all later calls. A change of orientation reaches it through
    // setPortrait in setPiPViewVideoTrack, not by building another.
    if (pipController()) return;
    auto carrier = std::make_shared<UIView>();
    auto parent = videoView ? videoView->superview() : nullptr;
    auto grandParent = parent ? parent->superview() : nullptr;
    if (grandParent) {
        // 1.77 x 1.0 points, centred in the grand-parent.
        const auto bounds = grandParent->bounds();
        // For a grand-parent of 400 x 300 the origin is (200 - 0.885, 150 - 0.5) = (199.115,
        // 149.5), which puts the carrier's middle at (200, 150).
        carrier->setFrame(platform::uikit::CGRect(bounds.size.width / 2 - 1.77 / 2, bounds.size.height / 2 - 0.5, 1.77, 1.0));
        grandParent->addSubview(carrier);
        carrier->setClipsToBounds(true);
    }
    carrier->setAlpha(0.01);
#if PELORIX_PROVIDER_PIP
    auto controller = std::make_shared<PiPController>(portrait);
    controller->setLog([](const std::string& message) { olvex::core::Logger::d(PelorixProvider::tag, [message] { return message; }); });
    {
        std::lock_guard lock(mutex_);
        // Checked again under the lock, since the check at the top released it before the
        // controller was built; a controller stored in between is kept.
        if (pipController_) return;
        pipController_ = controller;
    }
    // The renderer is given the controller's layer before standby begins, so that frames have
    // somewhere to go from the start.
    pipView_->setBufferDisplayLayer(controller->bufferDisplayLayer());
    controller->bufferDisplayLayer()->setMasksToBounds(true);
    controller->initThenStandby(carrier);
#else
    (void)portrait;
#endif
    log("PiP controller initialized and in standby mode");
}

// --- Picture-in-picture track -------------------------------------------------------------------

void PelorixProvider::setPiPViewVideoTrack(const std::shared_ptr<Track>& track, const std::string& participantId) {
    // Told apart by the object, not the id: a track subscribed again after a full reconnect keeps
    // its sid, and so its id, while the old one may still be held (by a host view).
    if (currentPipTrack() == track) return;
    // The block owns the track until it has run, but not the provider: a provider destroyed in the
    // meantime makes the switch a no-op.
    std::weak_ptr<PelorixProvider> weak = weak_from_this();
    olvex::core::Utils::executeOnMain([weak, track, participantId] {
        auto self = weak.lock();
        if (!self) return;
        // Read again here rather than taken from the check above, because another switch may have
        // run before this block; the renderer must be removed from the track it is on now, or two
        // tracks would feed it.
        auto previous = self->currentPipTrack();
#if PELORIX_PROVIDER_PIP
        if (auto old = std::dynamic_pointer_cast<pelorix::sdk::VideoTrack>(previous)) old->remove(self->pipView_);
        if (auto controller = self->pipController()) controller->setPortrait(isPortraitMode(track));
#endif
        bool inactive = false;
        {
            // Track and identity change under one lock, together with the reading of the activity
            // flag. The lock ends before the renderer is added to the new track.
            std::lock_guard lock(self->mutex_);
            self->currentPipTrack_ = track;
            self->currentPipTrackPiD_ = participantId;
            inactive = self->applicationInactive_;
        }
#if PELORIX_PROVIDER_PIP
        if (auto next = std::dynamic_pointer_cast<pelorix::sdk::VideoTrack>(track)) next->add(self->pipView_);
        // While the application is inactive picture-in-picture is showing: the new track renders
        // (after a track was dropped the state is disconnected, and a preheat would stop it after
        // its first frames).
        if (inactive && track) {
            self->pipView_->setState(PiPViewRenderer::RenderingState::rendering);
        } else if (self->pipView_->getState() != PiPViewRenderer::RenderingState::rendering) {
            self->pipView_->setState(PiPViewRenderer::RenderingState::preheating);
        }
#endif
        self->log("Participant in PiP view has changed: " + participantId);
    });
}

// An identity that is not in the room changes nothing, so an earlier pin stays. The pin is stored
// before the settle is queued, because choosePictureInPicture reads pinned_ when it runs.
void PelorixProvider::setPinParticipant(const std::string& participantId, std::shared_ptr<UIView>&) {
    auto current = room();
    if (!current) return;
    for (const auto& [sid, remote] : current->remoteParticipants()) {
        if (remote->identity() == participantId) {
            {
                std::lock_guard lock(mutex_);
                pinned_ = participantId;
            }
            // Her live video when she has one; else her first video, as it is.
            if (liveVideosOf(*current, participantId).empty()) {
                setPiPViewVideoTrack(firstVideoTrack(remote), participantId);
            } else {
                settlePictureInPicture(nullptr, "");
            }
            return;
        }
    }
}

// The arrived track is held weakly: if it is destroyed before the block runs, the choice is made
// as if nothing had arrived. Passing null and "" asks for a plain re-evaluation after a mute or an
// unsubscribe.
void PelorixProvider::settlePictureInPicture(const std::shared_ptr<Track>& arrived, const std::string& arrivedId) {
    std::weak_ptr<PelorixProvider> weak = weak_from_this();
    std::weak_ptr<Track> weakArrived = arrived;
    // Chosen on the main queue, where the switches run: each choice sees the switches before it.
    DispatchQueue::main()->async([weak, weakArrived, arrivedId] {
        auto self = weak.lock();
        if (!self) return;
        self->choosePictureInPicture(weakArrived.lock(), arrivedId);
    });
}

// The first rule that applies wins: the pinned participant's live video, the arrived track, the
// track already shown if still live, another live video of the same identity, then anyone's. A pin
// without live video doesn't block the later rules, and it stays set, so that participant takes
// the picture back at the next settle after an unmute.
void PelorixProvider::choosePictureInPicture(const std::shared_ptr<Track>& arrived, const std::string& arrivedId) {
    auto current = room();
    if (!current) return;
    auto shown = currentPipTrack();
    const auto shownId = currentPipTrackPiD().value_or("");
    std::optional<std::string> pinned;
    {
        std::lock_guard lock(mutex_);
        pinned = pinned_;
    }
    // Compares objects, so a new track under the same id doesn't count as the one shown. A null
    // track is never live.
    auto live = [&](const std::string& identity, const std::shared_ptr<Track>& track) {
        if (!track) return false;
        for (const auto& video : liveVideosOf(*current, identity)) {
            if (video == track) return true;
        }
        return false;
    };
    // The pinned participant's live video holds picture-in-picture.
    if (pinned) {
        const auto videos = liveVideosOf(*current, *pinned);
        if (!videos.empty()) {
            // A pinned video that is already showing and live is kept even when the same
            // participant adds another, such as a screen share beside the camera.
            if (shownId == *pinned && live(*pinned, shown)) return;
            setPiPViewVideoTrack(arrivedId == *pinned && live(*pinned, arrived) ? arrived : videos.front(), *pinned);
            return;
        }
    }
    // A video just subscribed takes it.
    if (arrived) {
        setPiPViewVideoTrack(arrived, arrivedId);
        return;
    }
    if (live(shownId, shown)) return;
    // The video shown ended: another live one, the same participant's first.
    if (!shownId.empty()) {
        const auto videos = liveVideosOf(*current, shownId);
        if (!videos.empty()) {
            setPiPViewVideoTrack(videos.front(), shownId);
            return;
        }
    }
    for (const auto& [sid, remote] : current->remoteParticipants()) {
        const auto videos = liveVideosOf(*current, remote->identity());
        if (!videos.empty()) {
            setPiPViewVideoTrack(videos.front(), remote->identity());
            return;
        }
    }
    // Nothing live: a track shown that is gone leaves "Disconnected".
    if (shown || !shownId.empty()) {
        // A muted track is not live but still belongs to its publication. If the only participant
        // mutes the camera, the match is found and the picture stays; once the track is
        // unsubscribed no publication holds it, and the text is drawn.
        bool subscribed = false;
        for (const auto& [sid, remote] : current->remoteParticipants()) {
            for (const auto& publication : remote->videoTracks()) {
                subscribed = subscribed || (shown && publication->track() == shown);
            }
        }
        if (!subscribed) showDisconnectedInPiP();
    }
}

void PelorixProvider::setParticipantDisconnected(const std::string& participantId) {
    // Someone leaving who is not in the picture doesn't affect it. With no identity recorded the
    // comparison also differs, and nothing happens.
    if (currentPipTrackPiD() != participantId) return;
    if (auto current = room()) {
        for (const auto& [sid, remote] : current->remoteParticipants()) {
            // Other sessions of the leaving identity are passed over as well, so the picture can't
            // return to the participant it is moving away from.
            if (remote->identity() == participantId) continue;
            if (auto track = firstVideoTrack(remote)) setPiPViewVideoTrack(track, remote->identity());
            return;
        }
    }
    showDisconnectedInPiP();
}

}  // namespace olvex::callmodule
