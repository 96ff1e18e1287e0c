/*
 * Turns room events and the toggle calls into state writes and change signals on the main queue. A
 * toggle fills in a SourceSwitch, and toggle() runs it in three steps: the busy state is queued on
 * main, the operation starts on the room's queue, and its outcome goes back to main. That order
 * keeps the busy state from overwriting the outcome. Room callbacks share the same hop to main,
 * and the getters read straight from the room, so a signal only tells an observer to read again.
 */
#include "Pelorix/DeclarativeUI/ObservableRoom.h"

#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Track/Capturers/CameraCapturer.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "Pelorix/Types/Errors.h"
#include "platform/dispatch/DispatchQueue.h"

namespace pelorix::sdk {

using platform::dispatch::DispatchQueue;
using StateProperty = platform::combine::Published<TrackPublishState>;

// What differs between the three toggles.
struct ObservableRoom::SourceSwitch {
    Track::Source source;
    // A member pointer lets one routine serve three states; it names the member, not an object, so
    // it is applied to the wrapper at each use.
    StateProperty ObservableRoom::*state;
    // The strings are literals, which live as long as the program, so copies of the struct held in
    // queued blocks stay valid.
    const char* function;
    const char* busyMessage;
    const char* successLine;  // null: none is logged
    const char* failureLine;  // null: none is logged
};

// Registration waits until make_shared has returned, because inside the constructor no shared_ptr
// owns the object yet and none could be handed to the room. The room must not be null: it is
// dereferenced here.
std::shared_ptr<ObservableRoom> ObservableRoom::make(std::shared_ptr<Room> room) {
    auto wrapper = std::make_shared<ObservableRoom>(Passkey{}, std::move(room));
    wrapper->room_->add(std::static_pointer_cast<RoomDelegate>(wrapper));
    return wrapper;
}

ObservableRoom::ObservableRoom(Passkey, std::shared_ptr<Room> room) : room_(std::move(room)) {}

ConnectionState ObservableRoom::connectionState() const { return room_->connectionState(); }

std::optional<std::string> ObservableRoom::metadata() const { return room_->metadata(); }

// Two reads give different wrappers for the same participant, so match entries by sid, not by
// pointer.
ObservableRoom::ParticipantMap ObservableRoom::remoteParticipants() const {
    ParticipantMap result;
    for (const auto& [sid, participant] : room_->remoteParticipants()) {
        result.emplace(sid, ObservableParticipant::make(participant));
    }
    return result;
}

ObservableRoom::ParticipantMap ObservableRoom::allParticipants() const {
    auto result = remoteParticipants();
    // Assignment through operator[] replaces an entry already under that sid, where emplace would
    // keep the remote one. Without a local participant the remote map is returned as it is.
    if (auto local = room_->localParticipant()) result[local->sid()] = ObservableParticipant::make(local);
    return result;
}

Promise<bool> ObservableRoom::switchCameraPosition() {
    // One copy of the state serves both checks and the track look-up, so a write from another
    // thread cannot change it in between.
    auto state = cameraTrackState.get();
    if (state.isPublished() && state.publication()) {
        auto track = std::dynamic_pointer_cast<LocalVideoTrack>(state.publication()->track());
        // Casting a null pointer gives null, so a missing track, a track of another type and a
        // capturer that is no camera all fall through to the one rejection below.
        if (auto capturer = track ? std::dynamic_pointer_cast<CameraCapturer>(track->capturer()) : nullptr) {
            return capturer->switchCameraPosition();
        }
    }
    log("Track or CameraCapturer doesn't exist", LogLevel::notice, __FILE__, "switchCameraPosition()");
    return Promise<bool>::rejected(TrackError::state("Track or a CameraCapturer doesn't exist"));
}

void ObservableRoom::toggleCameraEnabled() {
    toggle({Track::Source::camera, &ObservableRoom::cameraTrackState, "toggleCameraEnabled()",
            "cameraTrack is .busy", "Successfully published camera", "Failed to publish camera, error: "});
}

void ObservableRoom::toggleMicrophoneEnabled() {
    toggle({Track::Source::microphone, &ObservableRoom::microphoneTrackState, "toggleMicrophoneEnabled()",
            "microphoneTrack is .busy", "Successfully published microphone", "Failed to publish microphone, error: "});
}

void ObservableRoom::toggleScreenShareEnabled() {
    // With both lines null the outcome of a screen share toggle is not logged; the state alone
    // shows it.
    toggle({Track::Source::screenShareVideo, &ObservableRoom::screenShareTrackState, "toggleScreenShareEnabled()",
            "screenShareTrack is .busy", nullptr, nullptr});
}

// Callers pass a temporary, which is gone once this returns. The queued blocks therefore capture
// the switch by value, never by reference.
void ObservableRoom::toggle(const SourceSwitch& s) {
    // Fetched once and captured by the room-queue block, so the operation acts on this participant
    // even if the room drops it meanwhile.
    auto local = room_->localParticipant();
    if (!local) {
        log("LocalParticipant doesn't exist", LogLevel::notice, __FILE__, s.function);
        return;
    }
    if ((this->*s.state).get().isBusy()) {
        log(s.busyMessage, LogLevel::notice, __FILE__, s.function);
        return;
    }
    // Every block and continuation below holds the wrapper until the outcome is written; nothing
    // holds them in turn, so no cycle forms.
    auto self = shared_from_this();
    const auto& main = DispatchQueue::main();
    // Queued before the operation starts, so the outcome always lands after it.
    main->async([self, s] {
        // shared_ptr has no ->* operator, so the raw pointer is taken first.
        auto& state = self.get()->*s.state;
        // The flag is the opposite of the current published state: a published source becomes
        // busy(false), an unpublished one busy(true).
        state = TrackPublishState::busy(!state.get().isPublished());
    });
    auto roomQueue = RoomInternals::queue(*room_);
    roomQueue->async([self, s, local, roomQueue] {
        // A muted publication is switched on, an unmuted one off; without one the source is published.
        auto publication = local->getTrackPublication(s.source);
        // The direction is taken from the publication when the operation starts, not from the
        // published state, which is written on another queue.
        const bool enable = !publication || publication->muted();
        Promise<std::shared_ptr<LocalTrackPublication>> operation;
        try {
            operation = local->set(s.source, enable);
        } catch (...) {
            // An exception thrown by set() itself becomes a rejected promise, so it takes the same
            // path as a later failure. Otherwise it would leave the block with no outcome written
            // and the source still busy.
            operation = Promise<std::shared_ptr<LocalTrackPublication>>::rejected(std::current_exception());
        }
        operation
            .then(roomQueue,
                  [self, s](const std::shared_ptr<LocalTrackPublication>& result) {
                      DispatchQueue::main()->async([self, s, result] {
                          // Nothing published is not a busy source: it can be toggled again.
                          self.get()->*s.state =
                              result ? TrackPublishState::published(result) : TrackPublishState::notPublished();
                      });
                      // Logged on the room's queue, without waiting for the write on main. The
                      // null check is needed because a null pointer cannot be read as text.
                      if (s.successLine) self->log(s.successLine, LogLevel::debug, __FILE__, s.function);
                  })
            .catchError(roomQueue, [self, s](const std::exception_ptr& error) {
                DispatchQueue::main()->async(
                    [self, s, error] { self.get()->*s.state = TrackPublishState::notPublished(error); });
                if (s.failureLine) {
                    self->log(s.failureLine + errorDescription(error), LogLevel::debug, __FILE__, s.function);
                }
            });
    });
}

void ObservableRoom::notifyWillChangeOnMain() {
    // Capturing the shared pointer keeps the wrapper alive until the signal is sent, even if the
    // host lets go of it first.
    DispatchQueue::main()->async([self = shared_from_this()] { self->objectWillChange().send(); });
}

void ObservableRoom::roomDidUpdate(Room&, const ConnectionState& connectionState, const ConnectionState&) {
    // Reduced to a flag before the hop, since the reference belongs to the caller and may be gone
    // when the block runs.
    const bool disconnected = connectionState.isDisconnected();
    DispatchQueue::main()->async([self = shared_from_this(), disconnected] {
        // The resets also clear an error left by an earlier toggle. As each assignment signals by
        // itself, a disconnect sends four signals and any other connection change one.
        if (disconnected) {
            self->cameraTrackState = TrackPublishState::notPublished();
            self->microphoneTrackState = TrackPublishState::notPublished();
            self->screenShareTrackState = TrackPublishState::notPublished();
        }
        self->objectWillChange().send();
    });
}

// The participant is not passed on: after the signal an observer reads the participant maps again.
void ObservableRoom::roomParticipantDidJoin(Room&, const std::shared_ptr<RemoteParticipant>&) {
    notifyWillChangeOnMain();
}

void ObservableRoom::roomParticipantDidLeave(Room&, const std::shared_ptr<RemoteParticipant>&) {
    notifyWillChangeOnMain();
}

void ObservableRoom::roomParticipantDidUpdateMetadata(Room&, const std::shared_ptr<Participant>&,
                                                      const std::optional<std::string>&) {
    notifyWillChangeOnMain();
}

void ObservableRoom::roomDidUpdateMetadata(Room&, const std::optional<std::string>&) { notifyWillChangeOnMain(); }

}  // namespace pelorix::sdk
