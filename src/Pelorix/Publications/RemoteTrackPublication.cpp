/*
 * Tracks whether a remote track may be, should be and is received, and tells the server what this
 * side wants of it. Subscribing goes through set(bool); once a track is attached, set(track)
 * resets its settings and, with adaptive stream on, starts a timer on the main queue. Each check
 * of that timer turns the sizes of the attached renderers into new settings, stores them, sends
 * them, and plans the next check after the answer. With adaptive stream off, setEnabled() changes
 * the same settings by hand. Both store first and put the earlier settings back if sending fails.
 * Mute state is held twice, on the publication and on the track, so that it is known before a
 * track arrives.
 */
#include "Pelorix/Publications/RemoteTrackPublication.h"

#include <cmath>
#include <climits>
#include <utility>

#include "Pelorix/Core/SignalClient.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Participant/ParticipantInternals.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Track/TrackInternals.h"
#include "Pelorix/Types/Errors.h"
#include "platform/dispatch/QueueCheck.h"

namespace pelorix::sdk {

namespace {

std::string boolText(bool value) { return value ? "true" : "false"; }
std::string describe(const std::shared_ptr<Track>& track) { return track ? track->description() : "nil"; }

// The timer is driven from the main queue only; callers on other queues hop there.
void onMain(std::function<void()> job) {
    // On the main queue the job has finished when onMain returns; from elsewhere it runs later, so
    // it has to look again at whatever may have changed since it was queued.
    const auto& main = platform::dispatch::DispatchQueue::main();
    if (main->isCurrent()) {
        job();
    } else {
        main->async(std::move(job));
    }
}

// A view size rounded up to whole pixels, held inside the signed range.
int32_t roundedUp(double value) {
    double up = std::ceil(value);
    // Written as a negated test so that NaN, which fails every comparison, also gives 0, as do
    // zero and negative sizes.
    if (!(up > 0)) return 0;
    // The bound is tested before the cast, because converting an out-of-range double to int32_t is
    // undefined. 639.2 becomes 640, and 3e9 becomes 2147483647.
    return up >= static_cast<double>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(up);
}

}  // namespace

std::string_view toString(SubscriptionState state) {
    switch (state) {
        case SubscriptionState::subscribed: return "subscribed";
        case SubscriptionState::notAllowed: return "notAllowed";
        case SubscriptionState::unsubscribed: return "unsubscribed";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new state is left out.
    return "unknown";
}

std::shared_ptr<RemoteTrackPublication> RemoteTrackPublication::make(const TrackInfo& info,
                                                                     const std::shared_ptr<Track>& track,
                                                                     const std::shared_ptr<Participant>& participant) {
    // The track goes to finishCreation and not to the constructor, since shared_from_this(), which
    // set() relies on, works only once a shared_ptr owns the object.
    auto publication = std::make_shared<RemoteTrackPublication>(Passkey{}, info, participant);
    publication->finishCreation(info, track);
    return publication;
}

RemoteTrackPublication::RemoteTrackPublication(Passkey, const TrackInfo& info,
                                               const std::shared_ptr<Participant>& participant)
    : TrackPublication(info, participant) {}

// The timer only ever starts with restart() (a new track with adaptive stream on), one full interval
// later, so making it at that first use on the main queue changes nothing of when it fires; the
// publications of a large room that never get a track make none.
DispatchQueueTimer& RemoteTrackPublication::asTimer() {
    // asTimer_ has no lock: its creation and use are confined to the main queue.
    PELORIX_DCHECK_ON_MAIN();
    if (!asTimer_) {
        asTimer_ =
            std::make_shared<DispatchQueueTimer>(adaptiveStreamInterval, platform::dispatch::DispatchQueue::main());
        // The publication owns the timer and the timer owns this handler, so a strong capture
        // would form a cycle and the destructor would never run.
        std::weak_ptr<RemoteTrackPublication> weak =
            std::static_pointer_cast<RemoteTrackPublication>(shared_from_this());
        asTimer_->setHandler([weak] {
            if (auto self = weak.lock()) self->onAdaptiveStreamTimer();
        });
    }
    return *asTimer_;
}

// Dropping the timer ends its firings, also one already queued; nothing else can be using it, since
// every user holds the publication.
RemoteTrackPublication::~RemoteTrackPublication() = default;

// --- Properties ---------------------------------------------------------------------------------

bool RemoteTrackPublication::subscriptionAllowed() const { return state().get(&State::subscriptionAllowed); }
bool RemoteTrackPublication::enabled() const { return trackSettings().enabled; }

// The attached track's own flag wins; the publication's copy answers only while there is no track.
bool RemoteTrackPublication::muted() const {
    auto attached = track();
    return attached ? attached->muted() : metadataMuted();
}

// Empty means that no preference has been recorded, which differs from false: subscribed() treats
// empty like true.
std::optional<bool> RemoteTrackPublication::preferSubscribed() const {
    std::lock_guard lock(mutex_);
    return preferSubscribed_;
}

bool RemoteTrackPublication::subscribed() const {
    // Comparing an empty optional with false gives "not equal", so without a recorded preference
    // the permission and the attached track decide. Only an explicit false rules the subscription
    // out.
    return subscriptionAllowed() && preferSubscribed() != false && track() != nullptr;
}

SubscriptionState RemoteTrackPublication::subscriptionState() const {
    // Permission is tested first, so a publication that is not allowed reports notAllowed even
    // while a track is still attached.
    if (!subscriptionAllowed()) return SubscriptionState::notAllowed;
    return subscribed() ? SubscriptionState::subscribed : SubscriptionState::unsubscribed;
}

// The answer is false for anything but video, and also when the participant or the room is gone.
bool RemoteTrackPublication::isAdaptiveStreamEnabled() const {
    auto participant = this->participant();
    if (!participant || kind() != Track::Kind::video) return false;
    auto room = ParticipantInternals::roomInterface(*participant);
    return room && room->roomOptions().adaptiveStream();
}

// --- Server view --------------------------------------------------------------------------------

void RemoteTrackPublication::updateFromInfo(const TrackInfo& info) {
    TrackPublication::updateFromInfo(info);
    // The track is updated before the publication's copy. With a track attached,
    // setMetadataMuted() below stores the value without raising the events itself.
    if (auto attached = track()) TrackInternals::set(*attached, info.muted(), true, false);
    setMetadataMuted(info.muted());
}

void RemoteTrackPublication::raiseMutedEvents(bool muted) {
    auto participant = this->participant();
    if (!participant) return;
    auto self = std::static_pointer_cast<TrackPublication>(shared_from_this());
    ParticipantInternals::delegates(*participant).notify(
        [participant, self, muted](ParticipantDelegate& d) { d.participantPublicationDidUpdateMuted(*participant, self, muted); },
        [muted] { return "participant.didUpdate muted: " + boolText(muted); });
    ParticipantInternals::notifyRoom(*participant,
        [participant, self, muted](RoomDelegateBridged& d, Room& room) {
            d.roomParticipantPublicationDidUpdateMuted(room, participant, self, muted);
        },
        [muted] { return "room.didUpdate muted: " + boolText(muted); });
}

void RemoteTrackPublication::setMetadataMuted(bool muted) {
    if (metadataMuted_.load() == muted) return;
    // Without a participant the new value is not stored either, so a later call with the same
    // value is not dropped as a duplicate.
    if (!participant()) {
        log("Participant is nil", LogLevel::warning);
        return;
    }
    metadataMuted_ = muted;
    // The events are raised here only while no track is attached.
    if (!track()) raiseMutedEvents(muted);
}

void RemoteTrackPublication::setSubscriptionAllowed(bool allowed) {
    // Comparison and write share one mutate, and its result decides about the events, so repeating
    // the current value notifies nobody.
    bool changed = state().mutate([&](State& s) {
        if (s.subscriptionAllowed == allowed) return false;
        s.subscriptionAllowed = allowed;
        return true;
    });
    if (!changed) return;
    // The permission is already stored at this point; a missing or non-remote participant only
    // skips the events.
    auto participant = std::dynamic_pointer_cast<RemoteParticipant>(this->participant());
    if (!participant) return;
    auto self = std::static_pointer_cast<RemoteTrackPublication>(shared_from_this());
    ParticipantInternals::delegates(*participant).notify(
        [participant, self, allowed](ParticipantDelegate& d) {
            d.participantPublicationDidUpdateCanSubscribe(*participant, self, allowed);
        },
        [allowed] { return "participant.didUpdate permission: " + boolText(allowed); });
    ParticipantInternals::notifyRoom(*participant,
        [participant, self, allowed](RoomDelegateBridged& d, Room& room) {
            d.roomParticipantDidUpdatePermission(room, participant, self, allowed);
        },
        [allowed] { return "room.didUpdate permission: " + boolText(allowed); });
}

// --- Subscription and settings ------------------------------------------------------------------

Promise<void> RemoteTrackPublication::set(bool subscribed) {
    // An empty preference equals neither true nor false, so the first request is sent whichever
    // value it carries.
    if (preferSubscribed() == subscribed) return Promise<void>::fulfilled();
    auto participant = this->participant();
    if (!participant) {
        log("Participant is nil", LogLevel::warning);
        return Promise<void>::rejected(EngineError::state("Participant is nil"));
    }
    auto room = ParticipantInternals::roomInterface(*participant);
    if (!room) return Promise<void>::rejected(EngineError::state("Room is nil"));
    auto self = std::static_pointer_cast<RemoteTrackPublication>(shared_from_this());
    // The preference is recorded only after the request succeeds. A failed request leaves the old
    // value, so asking again is sent again and not answered by the shortcut at the top. The strong
    // capture keeps the publication alive until then.
    return room
        ->sendUpdateSubscription(participant->sid(), sid(), subscribed)
        .then(queue(), [self, subscribed] {
            std::lock_guard lock(self->mutex_);
            self->preferSubscribed_ = subscribed;
        });
}

Promise<void> RemoteTrackPublication::setEnabled(bool enabled) {
    // This snapshot serves twice: for the duplicate check and as the value restored on failure.
    auto current = trackSettings();
    if (current.enabled == enabled) return Promise<void>::fulfilled();
    // The adaptive stream timer writes the same enabled field, so setting it by hand is refused
    // while adaptive stream is on.
    if (isAdaptiveStreamEnabled() || !subscribed()) {
        return Promise<void>::rejected(
            TrackError::state("adaptiveStream must be disabled and track must be subscribed"));
    }
    auto updated = state().mutate([&](State& s) {
        s.trackSettings.enabled = enabled;
        return s.trackSettings;
    });
    std::weak_ptr<RemoteTrackPublication> weak =
        std::static_pointer_cast<RemoteTrackPublication>(shared_from_this());
    // The error is rejected again after the rollback, so the caller still sees the failure.
    return send(updated).recover(queue(), [weak, current, enabled](std::exception_ptr error) {
        if (auto self = weak.lock()) {
            self->state().mutate([&](State& s) { s.trackSettings = current; });
            self->log("failed to update enabled: " + boolText(enabled) + ", sid: " + self->sid() +
                      ", error: " + errorDescription(error));
        }
        return Promise<void>::rejected(error);
    });
}

// Changes no state: callers store the settings beforehand and undo them when the promise is
// rejected.
Promise<void> RemoteTrackPublication::send(const TrackSettings& settings) {
    auto participant = this->participant();
    if (!participant) {
        log("Participant is nil", LogLevel::warning);
        return Promise<void>::rejected(EngineError::state("Participant is nil"));
    }
    log("[adaptiveStream] sending " + settings.description() + ", sid: " + sid());
    auto room = ParticipantInternals::roomInterface(*participant);
    if (!room) return Promise<void>::rejected(EngineError::state("Room is nil"));
    return room->sendUpdateTrackSettings(sid(), settings);
}

void RemoteTrackPublication::resetTrackSettings() {
    // With adaptive stream on, a new track starts disabled at size zero until a timer check finds
    // a renderer that wants it; otherwise it starts enabled. Nothing is sent from here.
    bool enabled = !isAdaptiveStreamEnabled();
    state().mutate([&](State& s) { s.trackSettings = TrackSettings(enabled, Dimensions::zero, VideoQuality::low); });
}

std::shared_ptr<Track> RemoteTrackPublication::set(const std::shared_ptr<Track>& track) {
    if (isLogged(LogLevel::debug)) log("RemoteTrackPublication set track: " + describe(this->track()));
    auto old = TrackPublication::set(track);
    // Setting the same track again leaves timer, settings and mute state untouched and raises no
    // events.
    if (old == track) return old;
    std::weak_ptr<RemoteTrackPublication> weak =
        std::static_pointer_cast<RemoteTrackPublication>(shared_from_this());
    bool adaptive = isAdaptiveStreamEnabled();
    // The timer stops on every change of track and runs again only for a new track with adaptive
    // stream on (first check one interval later).
    onMain([weak, restart = track && adaptive] {
        auto self = weak.lock();
        if (!self) return;
        // Tests the pointer and not asTimer(), which would create a timer just to suspend it.
        if (self->asTimer_) self->asTimer_->suspend();
        // The track is looked up again because it may have been removed while the job waited for
        // the main queue.
        if (restart && self->track()) self->asTimer().restart();
    });
    if (!track) {
        auto participant = std::dynamic_pointer_cast<RemoteParticipant>(this->participant());
        // The unsubscribe events carry the old track, which the publication no longer holds, so
        // they are raised only if there was one.
        if (old && participant) {
            auto self = std::static_pointer_cast<RemoteTrackPublication>(shared_from_this());
            ParticipantInternals::delegates(*participant).notify(
                [participant, self, old](ParticipantDelegate& d) {
                    d.participantDidUnsubscribePublication(*participant, self, old);
                },
                [text = description()] { return "participant.didUnsubscribe " + text; });
            ParticipantInternals::notifyRoom(*participant,
                [participant, self, old](RoomDelegateBridged& d, Room& room) {
                    d.roomParticipantDidUnsubscribePublication(room, participant, self, old);
                },
                [text = description()] { return "room.didUnsubscribe " + text; });
        }
        return old;
    }
    resetTrackSettings();
    log("[adaptiveStream] did reset trackSettings: " + trackSettings().description() +
        ", kind: " + std::string(toString(track->kind())));
    // From here on muted() reads the track's flag, so the track takes over the state the
    // publication already knew.
    TrackInternals::set(*track, metadataMuted(), false, false);
    return old;
}

// --- Adaptive stream ----------------------------------------------------------------------------

void RemoteTrackPublication::onAdaptiveStreamTimer() {
    PELORIX_DCHECK_ON_MAIN();
    // Each firing suspends the timer first, so no second check overlaps a send still waiting for
    // its answer. The paths below set it going again.
    asTimer().suspend();
    auto participant = this->participant();
    if (!participant) log("Participant is nil", LogLevel::warning);
    auto room = participant ? ParticipantInternals::roomInterface(*participant) : nullptr;
    if (!room || room->connectionState().isDisconnected()) {
        log("engine is disconnected");
        return;
    }
    auto attached = track();
    std::vector<std::shared_ptr<VideoRenderer>> renderers;
    if (attached) renderers = attached->videoRenderers();

    bool enabled = false;
    double maxWidth = 0, maxHeight = 0;
    bool anySize = false;
    for (const auto& renderer : renderers) {
        if (!renderer->adaptiveStreamIsEnabled()) continue;
        enabled = true;
        auto size = renderer->adaptiveStreamSize();
        // A renderer without a size yet still counts as wanting the video, but adds nothing to the
        // requested size.
        if (size.width == 0 && size.height == 0) continue;
        anySize = true;
        // Width and height are maximised separately, so the result covers every counted renderer:
        // 640x360 and 360x640 together ask for 640x640.
        maxWidth = std::max(maxWidth, size.width);
        maxHeight = std::max(maxHeight, size.height);
    }
    Dimensions dimensions = Dimensions::zero;
    if (enabled && anySize) dimensions = Dimensions(roundedUp(maxWidth), roundedUp(maxHeight));

    auto current = trackSettings();
    // The quality is not compared, since the update below copies it unchanged. With nothing new to
    // tell the server, checking simply goes on.
    if (enabled == current.enabled && dimensions.width == current.dimensions.width &&
        dimensions.height == current.dimensions.height) {
        asTimer().resume();
        return;
    }
    TrackSettings updated(enabled, dimensions, current.videoQuality);
    state().mutate([&](State& s) { s.trackSettings = updated; });

    if (current.enabled && !enabled) {
        std::string text = "[adaptiveStream] disabling sid: " + sid() +
                           ", videoRenderersCount: " + std::to_string(renderers.size()) + ", ";
        for (size_t i = 0; i < renderers.size(); ++i) {
            auto size = renderers[i]->adaptiveStreamSize();
            if (i > 0) text += ", ";
            text += "videoRenderer" + std::to_string(i) +
                    "(adaptiveStreamIsEnabled: " + boolText(renderers[i]->adaptiveStreamIsEnabled()) +
                    ", adaptiveStreamSize: " + std::to_string(size.width) + "x" + std::to_string(size.height) + ")";
        }
        log(text);
    }
    if (auto videoTrack = attached ? std::dynamic_pointer_cast<platform::webrtc::RTCVideoTrack>(attached->mediaTrack())
                                   : nullptr) {
        log("VideoTrack.shouldReceive: " + boolText(enabled));
        // sync waits for the job, so its reference captures stay valid and the local track is
        // switched before the settings are sent.
        webRTCQueue()->sync([&] { videoTrack->setShouldReceive(enabled); });
    }
    std::weak_ptr<RemoteTrackPublication> weak =
        std::static_pointer_cast<RemoteTrackPublication>(shared_from_this());
    // The recover handler returns normally, so the step after it runs on success and on failure
    // alike. After a failure the old settings are back, so the next check sees the difference
    // again and sends once more.
    send(updated)
        .recover(queue(),
                 [weak, current](std::exception_ptr error) {
                     if (auto self = weak.lock()) {
                         self->state().mutate([&](State& s) { s.trackSettings = current; });
                         self->log("[adaptiveStream] failed to send trackSettings, sid: " + self->sid() +
                                       " error: " + errorDescription(error),
                                   LogLevel::error);
                     }
                 })
        .then(queue(), [weak] {
            if (auto self = weak.lock()) {
                // This step runs on queue(), while asTimer() demands the main queue, hence the
                // hop; the publication may vanish on the way, so it is locked again there.
                onMain([weak] {
                    if (auto s = weak.lock()) s->asTimer().restart();
                });
            }
        });
}

}  // namespace pelorix::sdk
