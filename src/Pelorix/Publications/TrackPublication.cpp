/*
 * Keeps a publication's state in step with two sources: server descriptions, which
 * updateFromInfo() copies in, and the media track, which set() swaps and observes. A mute change
 * on the track first goes out through sendMuteSignal(), and the observers hear of it afterwards on
 * queue(). Signals are numbered so that a result counts only while its signal is the latest; that
 * result drives the pending flag resendMuteSignal() reads. Stream-state changes take another path:
 * an observer on the state container turns them into events for the participant's and the room's
 * observers.
 */
#include "Pelorix/Publications/TrackPublication.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "Pelorix/Core/SignalClient.h"
#include "Pelorix/Participant/ParticipantInternals.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/RemoteTrackPublication.h"
#include "Pelorix/Types/Errors.h"

namespace pelorix::sdk {

namespace {
std::string boolText(bool value) { return value ? "true" : "false"; }
std::string streamStateText(StreamState state) { return state == StreamState::active ? "active" : "paused"; }
// The wire's sides are unsigned; a side past the signed range is held at its largest value.
int32_t side(uint32_t value) { return static_cast<int32_t>(std::min<uint32_t>(value, INT32_MAX)); }
std::string describe(const std::shared_ptr<Track>& track) { return track ? track->description() : "nil"; }
}  // namespace

Track::Kind TrackPublication::kindFromWire(int type) {
    switch (type) {
        case pelorix::AUDIO: return Track::Kind::audio;
        case pelorix::VIDEO: return Track::Kind::video;
        default: return Track::Kind::none;
    }
}

Track::Source TrackPublication::sourceFromWire(int source) {
    return Track::sourceFromRawValue(source).value_or(Track::Source::unknown);
}

// The State initialiser is positional, so track, name and mimeType must stay its first three
// members in that order; the last two are both strings, and swapping them would still compile. The
// track starts null because attaching it needs shared_from_this(), which works only once a
// shared_ptr owns the object.
TrackPublication::TrackPublication(const TrackInfo& info, const std::shared_ptr<Participant>& participant)
    : sid_(info.sid()),
      kind_(kindFromWire(info.type())),
      source_(sourceFromWire(info.source())),
      participant_(participant),
      state_(State{nullptr, info.name(), info.mime_type()}) {}

void TrackPublication::finishCreation(const TrackInfo& info, const std::shared_ptr<Track>& track) {
    set(track);
    updateFromInfo(info);
    if (track) track->add(std::shared_ptr<TrackDelegate>(shared_from_this()));
    // Installed last, so the state writes of the steps above do not reach onStateMutate().
    state_.observeWith<&TrackPublication::onStateMutate>(shared_from_this());
}

TrackPublication::~TrackPublication() {
    if (isLogged(LogLevel::debug)) log("sid: " + sid_);
}

const QueuePtr& TrackPublication::queue() const {
    // Several threads may ask first at the same moment: call_once lets one of them make the queue
    // and holds the others until it is set, after which the returned reference stays valid and
    // unchanged.
    std::call_once(queueOnce_, [this] { queue_ = platform::dispatch::DispatchQueue::serial("PelorixSDK.publication"); });
    return queue_;
}

// --- Properties ---------------------------------------------------------------------------------

std::string TrackPublication::name() const { return state_.get(&State::name); }
std::shared_ptr<Track> TrackPublication::track() const { return state_.get(&State::track); }
bool TrackPublication::muted() const {
    // One read into a local strong pointer: a detach between the null check and the call cannot
    // take the track away.
    auto attached = track();
    return attached ? attached->muted() : false;
}
StreamState TrackPublication::streamState() const { return state_.get(&State::streamState); }
std::optional<Dimensions> TrackPublication::dimensions() const { return state_.get(&State::dimensions); }
bool TrackPublication::simulcasted() const { return state_.get(&State::simulcasted); }
std::string TrackPublication::mimeType() const { return state_.get(&State::mimeType); }
bool TrackPublication::subscribed() const { return track() != nullptr; }

std::optional<TrackInfo> TrackPublication::latestInfo() const {
    // Returns a copy made under the lock; it is empty until the first updateFromInfo().
    std::lock_guard lock(infoMutex_);
    return latestInfo_;
}

std::string TrackPublication::description() const {
    return bareTypeName(typeid(*this)) + "(sid: " + sid_ + ", kind: " + std::string(toString(kind_)) +
           ", source: " + std::string(toString(source_)) + ")";
}

bool TrackPublication::isEqual(const TrackPublication* other) const {
    // The concrete publication classes are leaves: "of this class or derived from it" is the same class.
    return other && other->sid_ == sid_ && typeid(*other) == typeid(*this);
}

// --- Operations ---------------------------------------------------------------------------------

void TrackPublication::updateFromInfo(const TrackInfo& info) {
    state_.mutate([&](State& s) {
        s.name = info.name();
        s.simulcasted = info.simulcast();
        s.mimeType = info.mime_type();
        // A width of 3000000000 is stored as 2147483647. A description of any other type leaves
        // the dimensions as they were.
        if (info.type() == pelorix::VIDEO) s.dimensions = Dimensions(side(info.width()), side(info.height()));
    });
    // The state write has ended before this lock is taken, so the two do not nest here; a reader
    // in between can see the new name with the previous latestInfo().
    std::lock_guard lock(infoMutex_);
    latestInfo_ = info;
}

std::shared_ptr<Track> TrackPublication::set(const std::shared_ptr<Track>& track) {
    auto old = this->track();
    // Attaching the same track again, or detaching when none is attached, leaves the observer
    // registration and the state alone.
    if (old == track) return old;
    log(describe(old) + " -> " + describe(track));
    auto self = std::shared_ptr<TrackDelegate>(shared_from_this());
    if (old) old->remove(self);
    if (track) track->add(self);
    state_.mutate([&](State& s) { s.track = track; });
    return old;
}

void TrackPublication::trackDidUpdateMuted(Track&, bool muted, bool shouldSendSignal) {
    log("muted: " + boolText(muted) + " shouldSendSignal: " + boolText(shouldSendSignal));
    auto participant = this->participant();
    if (!participant) {
        log("Participant is nil", LogLevel::warning);
        return;
    }
    // A signal that cannot even be handed to a signalling client has not been sent.
    auto signal = Promise<void>::fulfilled();
    // Without a signal to send, the promise stays fulfilled and the events take the same route
    // through queue().
    if (shouldSendSignal) signal = sendMuteSignal(muted);
    std::weak_ptr<TrackPublication> weak = weak_from_this();
    // The recover step turns a failed signal into a fulfilled one so that the events still follow;
    // sendMuteSignal() has already recorded the failure by then. The weak pointer keeps a slow
    // signal from holding the publication alive, and if it or its participant is gone, no event is
    // raised.
    signal
        .recover(queue(), [](std::exception_ptr) {})
        .then(queue(), [weak, muted] {
            auto self = weak.lock();
            if (!self) return;
            auto participant = self->participant();
            if (!participant) return;
            ParticipantInternals::delegates(*participant).notify([participant, self, muted](ParticipantDelegate& d) {
                d.participantPublicationDidUpdateMuted(*participant, self, muted);
            });
            // Here muted() is the virtual getter, read when the notification runs, so a class that
            // overrides it, as RemoteTrackPublication does, decides the reported value.
            ParticipantInternals::notifyRoom(*participant, [participant, self](RoomDelegateBridged& d, Room& room) {
                d.roomParticipantPublicationDidUpdateMuted(room, participant, self, self->muted());
            });
        });
}

Promise<void> TrackPublication::sendMuteSignal(bool muted) {
    // With signals 4 and 5 under way, a success of 5 clears the pending flag, and a later failure
    // of 4 finds 5 as the latest number and leaves the flag cleared.
    const uint64_t number = ++muteSignals_;
    auto participant = this->participant();
    auto room = participant ? ParticipantInternals::roomInterface(*participant) : nullptr;
    // The user's disconnect has begun: the server forgets the track with the participant, so the
    // signal would only meet a closing socket.
    if (room && room->isLeaving()) {
        log("not sending the mute signal (muted: " + std::string(muted ? "true" : "false") + "): the room is leaving",
            LogLevel::debug);
        return Promise<void>::fulfilled();
    }
    // A missing participant or room becomes a rejected promise, so it runs through the same
    // failure step below and marks the signal as pending.
    auto signal = room ? room->sendMuteTrack(sid_, muted) : Promise<void>::rejected(InternalError::state("room is nil"));
    std::weak_ptr<TrackPublication> weak = weak_from_this();
    std::weak_ptr<ParticipantRoomInterface> weakRoom = room;
    return signal.then(queue(), [weak, number] {
        if (auto self = weak.lock(); self && self->muteSignals_.load() == number) self->muteSignalPending_ = false;
    }).recover(queue(), [weak, weakRoom, number](std::exception_ptr error) -> Promise<void> {
        if (auto self = weak.lock()) {
            if (self->muteSignals_.load() == number) self->muteSignalPending_ = true;
            // A signal that met the leave's closing socket is no fault.
            auto room = weakRoom.lock();
            const bool leaving = room && room->isLeaving();
            self->log((leaving ? "Mute signal dropped, the room is leaving: " : "Failed to send mute signal: ") +
                          errorDescription(error),
                      leaving ? LogLevel::debug : LogLevel::warning);
        }
        // Rejected again so that the caller learns of the failure: trackDidUpdateMuted() swallows
        // it, while resendMuteSignal() passes it on.
        return Promise<void>::rejected(error);
    });
}

void TrackPublication::muteSignalsMayBeLost() {
    // Only signals sent since the connection before was lost: those before it were sent again or
    // confirmed by the resume that followed.
    const uint64_t sent = muteSignals_.load();
    // The exchange moves the mark forward on each loss. With the mark at 1 and 3 signals sent, the
    // flag is set and the mark becomes 3; a second loss with no signal in between compares 3 with
    // 3 and leaves the flag as it is.
    if (signalsBeforeLoss_.exchange(sent) != sent) muteSignalPending_ = true;
}

Promise<void> TrackPublication::resendMuteSignal() {
    auto attached = track();
    // With no track there is no mute state to send; a pending flag stays set for a later call.
    if (!muteSignalPending_.load() || !attached) return Promise<void>::fulfilled();
    log("resending mute signal, muted: " + boolText(attached->muted()), LogLevel::info);
    // Sends the state the track has now, not the one that failed. The new number makes results of
    // earlier signals stale and lets a later connection loss mark this one as pending.
    return sendMuteSignal(attached->muted());
}

// Runs inside the write of the publication's state: only queues events.
void TrackPublication::onStateMutate(const State& newState, const State& oldState) {
    // The observer runs for other state writes too, such as a new name or track; those end here.
    if (newState.streamState == oldState.streamState) return;
    auto participant = std::dynamic_pointer_cast<RemoteParticipant>(this->participant());
    auto publication = std::dynamic_pointer_cast<RemoteTrackPublication>(shared_from_this());
    if (!participant || !publication) return;
    // Copied out because the queued events must not refer to the state being written.
    StreamState streamState = newState.streamState;
    // description() reads only the constant sid, kind and source. A getter such as name() would
    // read the state container in the middle of its own write.
    std::string text = description() + " streamState: " + streamStateText(streamState);
    ParticipantInternals::delegates(*participant).notify(
        [participant, publication, streamState](ParticipantDelegate& d) {
            d.participantPublicationDidUpdateStreamState(*participant, publication, streamState);
        },
        [text] { return "participant.didUpdate " + text; });
    ParticipantInternals::notifyRoom(*participant,
        [participant, publication, streamState](RoomDelegateBridged& d, Room& room) {
            d.roomParticipantPublicationDidUpdateStreamState(room, participant, publication,
                                                            streamState);
        },
        [text] { return "room.didUpdate " + text; });
}

}  // namespace pelorix::sdk
