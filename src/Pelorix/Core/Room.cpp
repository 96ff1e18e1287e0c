#include "Pelorix/Core/Room.h"

#include <algorithm>
#include <set>
#include <utility>

#include "Pelorix/Core/Engine.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Extensions/StringExtensions.h"
#include "Pelorix/Extensions/WebRTCFactory.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/ParticipantInternals.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Protos/MessageText.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Publications/PublicationInternals.h"
#include "Pelorix/Publications/RemoteTrackPublication.h"
#include "Pelorix/Support/AppStateListener.h"
#include "Pelorix/Track/LocalTrack.h"
#include "Pelorix/Track/TrackInternals.h"
#include "Pelorix/Types/Errors.h"
#include "Pelorix/Types/WireConversions.h"

namespace pelorix::sdk {

namespace {

std::string orNil(const std::optional<std::string>& value) { return value ? *value : "nil"; }

std::string boolText(bool value) { return value ? "true" : "false"; }

std::string reasonText(const std::optional<DisconnectReason>& reason) {
    if (!reason) return "nil";
    std::string text(reason->caseName());
    if (reason->error()) text += "(" + errorDescription(reason->error()) + ")";
    return text;
}

std::string wireReasonText(pelorix::DisconnectReason reason) {
    const auto& name = pelorix::DisconnectReason_Name(reason);
    return name.empty() ? pelorix::unrecognizedText(static_cast<int>(reason)) : name;
}

}  // namespace

// --- Construction -------------------------------------------------------------------------------

std::shared_ptr<Room> Room::make(const std::shared_ptr<RoomDelegateBridged>& delegate,
                                 const std::optional<ConnectOptions>& connectOptions,
                                 const std::optional<RoomOptions>& roomOptions) {
    auto room = std::make_shared<Room>(Passkey{}, connectOptions, roomOptions);
    room->registerEverywhere(delegate);
    return room;
}

Room::Room(Passkey, const std::optional<ConnectOptions>& connectOptions, const std::optional<RoomOptions>& roomOptions)
    : delegates_("pelorix.multicast"),
      queue_(platform::dispatch::DispatchQueue::serial("PelorixSDK.room")),
      engine_(Engine::make(connectOptions.value_or(ConnectOptions()))),
      state_(State(roomOptions.value_or(RoomOptions()))) {
    log();
}

// The steps that hand the room out: they need the room's shared_ptr, so make() runs them once the
// object exists.
void Room::registerEverywhere(const std::shared_ptr<RoomDelegateBridged>& delegate) {
    auto self = shared_from_this();
    // The state observer goes in first, before any registration can lead to a write of the state.
    std::weak_ptr<Room> weak = self;
    state_.setOnMutate([weak](const State& newState, const State& oldState) {
        if (auto room = weak.lock()) room->onStateMutate(newState, oldState);
    });
    // The interfaces are private bases: the aliasing form hands each out with the room's ownership.
    engine_->setRoom(std::weak_ptr<EngineRoomInterface>(as<EngineRoomInterface>(self)));
    engine_->add(as<EngineDelegate>(self));
    engine_->signalClient()->add(as<SignalClientDelegate>(self));
    if (delegate) {
        log("delegate: " + bareTypeName(typeid(*delegate)));
        delegates_.add(delegate);
    }
    AppStateListener::shared().add(as<AppStateDelegate>(self));
}

Room::~Room() { log(); }

// --- Properties ---------------------------------------------------------------------------------

std::optional<std::string> Room::sid() const { return state_.get(&State::sid); }
std::optional<std::string> Room::name() const { return state_.get(&State::name); }
std::optional<std::string> Room::metadata() const { return state_.get(&State::metadata); }
std::optional<std::string> Room::serverVersion() const { return state_.get(&State::serverVersion); }
std::optional<std::string> Room::serverRegion() const { return state_.get(&State::serverRegion); }
std::shared_ptr<LocalParticipant> Room::localParticipant() const { return state_.get(&State::localParticipant); }
Room::RemoteParticipants Room::remoteParticipants() const {
    return state_.get(&State::remoteParticipants);
}
std::vector<std::shared_ptr<Participant>> Room::activeSpeakers() const { return state_.get(&State::activeSpeakers); }
bool Room::isRecording() const { return state_.get(&State::isRecording); }
std::optional<std::string> Room::url() const { return engine_->state().get(&Engine::State::url); }
std::optional<std::string> Room::token() const { return engine_->state().get(&Engine::State::token); }
ConnectionState Room::connectionState() const { return engine_->state().get(&Engine::State::connectionState); }
ConnectionStateBridged Room::connectionStateBridged() const { return connectionState().toBridged(); }
Stopwatch Room::connectStopwatch() const { return engine_->state().get(&Engine::State::connectStopwatch); }

std::string Room::description() const {
    return "Room(sid: " + orNil(sid()) + ", name: " + orNil(name()) + ", serverVersion: " + orNil(serverVersion()) +
           ", serverRegion: " + orNil(serverRegion()) + ")";
}

bool Room::engineIsConnected() const { return connectionState().isConnected(); }

// --- Observers ----------------------------------------------------------------------------------

void Room::add(const std::shared_ptr<RoomDelegate>& delegate) { delegates_.add(delegate); }
void Room::remove(const std::shared_ptr<RoomDelegate>& delegate) { delegates_.remove(delegate.get()); }
void Room::removeAllDelegates() { delegates_.removeAllDelegates(); }
void Room::addBridged(const std::shared_ptr<RoomDelegateBridged>& delegate) { delegates_.add(delegate); }
void Room::removeBridged(const std::shared_ptr<RoomDelegateBridged>& delegate) { delegates_.remove(delegate); }

// --- State observer -----------------------------------------------------------------------------

// Runs inside the write of the room's state: reads only the engine's state, and queues the events.
void Room::onStateMutate(const State& newState, const State& oldState) {
    bool metadataChanged = newState.metadata && newState.metadata != oldState.metadata &&
                           !(!oldState.metadata && newState.metadata->empty());
    bool recordingChanged = newState.isRecording != oldState.isRecording;
    if (metadataChanged && engineIsConnected()) {
        auto self = shared_from_this();
        auto metadata = newState.metadata;
        delegates_.notify([self, metadata](RoomDelegateBridged& d) { d.roomDidUpdateMetadata(*self, metadata); },
                          [metadata] { return "room.didUpdate metadata: " + *metadata; });
    }
    if (recordingChanged && engineIsConnected()) {
        auto self = shared_from_this();
        bool isRecording = newState.isRecording;
        delegates_.notify([self, isRecording](RoomDelegateBridged& d) { d.roomDidUpdateIsRecording(*self, isRecording); },
                          [isRecording] { return "room.didUpdate isRecording: " + boolText(isRecording); });
    }
}

// --- Connect and disconnect ---------------------------------------------------------------------

Promise<std::shared_ptr<Room>> Room::connect(const std::string& url, const std::string& token,
                                             const std::optional<ConnectOptions>& connectOptions,
                                             const std::optional<RoomOptions>& roomOptions) {
    log("connecting to room...", LogLevel::info);
    std::weak_ptr<Room> weak = weak_from_this();
    // Refuses the connect while a local participant exists (nothing changes then), else takes the
    // new room options.
    auto admit = [weak, roomOptions] {
        auto room = weak.lock();
        if (!room) throw EngineError::state("Room is nil");
        State current = room->state_.readCopy();
        if (current.localParticipant) {
            room->log("localParticipant is not nil", LogLevel::warning, __FILE__, "connect");
            throw EngineError::state("localParticipant is not nil");
        }
        if (roomOptions && !(*roomOptions == current.options)) {
            room->state_.mutate([&](State& s) { s.options = *roomOptions; });
        }
    };
    // A disconnect still cleaning up (the caller did not wait for it) would end this connect with
    // its clean-up: the connect goes on once that has finished. Its participants are there until
    // then, so the connect looks for a local participant only once that clean-up is over.
    Promise<void> disconnecting;
    {
        std::lock_guard lock(disconnectMutex_);
        disconnecting = lastDisconnect_;
    }
    // The same holds for a clean-up that the server or a failure began (a leave, a lost session):
    // the room is disconnected at once, but holds its participants until that clean-up is over.
    Promise<void> cleaning = engine_->settledCleanUps();
    if (cleaning.isPending()) {
        disconnecting = disconnecting.then(queue_, [cleaning] { return cleaning; });
    }
    std::function<void()> admitLater;
    if (disconnecting.isPending()) {
        admitLater = admit;
    } else {
        try {
            admit();
        } catch (...) {
            return Promise<std::shared_ptr<Room>>::rejected(std::current_exception());
        }
    }
    auto self = shared_from_this();
    return engine_->connect(url, token, connectOptions, disconnecting, std::move(admitLater)).then(queue_, [self] {
        auto local = self->localParticipant();
        self->log("connected to " + self->description() + " " + (local ? local->description() : std::string("nil")),
                  LogLevel::info, __FILE__, "connect");
        return self;
    });
}

Promise<void> Room::disconnect() {
    std::lock_guard lock(disconnectMutex_);
    // A second disconnect does not resolve before the first one's clean-up, which a connect made
    // after it would otherwise meet; and unless a connect was made in between, it has nothing of
    // its own to end (nor a leave to send again).
    const Promise<void> earlier = lastDisconnect_;
    if (earlier.isPending() && !engine_->connectBegunSinceLeaving()) return earlier;
    auto state = connectionState();
    // A connect just started is still disconnected while its own clean-up runs (it sets
    // `connecting` after it): it is ended all the same.
    const bool connectStarting = state.isDisconnected() && engine_->connectUnderWay();
    // Already disconnected: nothing to send or end, but a clean-up that the server or a failure
    // began may still hold the participants; the disconnect resolves once it is over.
    if (state.isDisconnected() && !connectStarting) {
        Promise<void> cleaning = engine_->settledCleanUps();
        if (!cleaning.isPending()) return earlier;
        return earlier.then(queue_, [cleaning] { return cleaning; });
    }
    std::weak_ptr<Room> weak = shared_from_this();
    // From here on no publish files a publication: one still on its way fails and stops its track.
    if (auto local = localParticipant()) local->endPublishing();
    // The server closes the socket once it has the leave: that close must not start a reconnect.
    // A connect or reconnect under way is ended here: its next step fails as cancelled.
    engine_->beginLeaving();
    // A connect that has not reached `connecting` has nothing at the server to leave.
    Promise<void> leave = connectStarting ? Promise<void>::fulfilled() : engine_->signalClient()->sendLeave();
    lastDisconnect_ = leave
        .recover(queue_,
                 [weak](std::exception_ptr error) {
                     if (auto room = weak.lock()) {
                         room->log("Failed to send leave, error: " + errorDescription(error), LogLevel::debug,
                                   __FILE__, "disconnect");
                     }
                 })
        .then(queue_, [weak] {
            // The clean-up closes the data channels and the transports after the leave. Resolves
            // once the room is fully cleaned up, so a connect right after it starts afresh.
            auto room = weak.lock();
            if (!room) return Promise<void>::fulfilled();
            return room->cleanUp(DisconnectReason::Kind::user, false).recover(room->queue_, [](std::exception_ptr) {});
        })
        .then(queue_, [earlier] { return earlier; });
    return lastDisconnect_;
}

Promise<std::nullptr_t> Room::disconnectBridged() {
    return disconnect().then(queue_, [] { return nullptr; });
}

// --- Clean-up -----------------------------------------------------------------------------------

Promise<void> Room::cleanUp(std::optional<DisconnectReason> reason, bool isFullReconnect) {
    return beginCleanUp(std::move(reason), isFullReconnect).finished;
}

EngineCleanUp Room::beginCleanUp(std::optional<DisconnectReason> reason, bool isFullReconnect) {
    log("reason: " + reasonText(reason), LogLevel::debug, __FILE__, "cleanUp");
    // The participants are dropped below: a publish on its way must not file a publication on the
    // local one after its unpublish-all has run. A full reconnect notes what the local one
    // publishes and has on its way first, before the engine's share fails those publishes.
    if (auto local = localParticipant()) {
        if (isFullReconnect) {
            noteRepublications(local);
        } else {
            local->endPublishing();
        }
    }
    // Only a full reconnect publishes the local tracks again; any other clean-up ends the session.
    if (!isFullReconnect) {
        std::lock_guard lock(republishMutex_);
        abandonRepublications("the room was left while publishing");
    }
    auto self = shared_from_this();
    auto roomSteps = [self, isFullReconnect]() -> Promise<void> {
        // The participants' clean-up and the state reset run on the room's queue, holding the room.
        return Promise<void>::fulfilled()
            .then(self->queue_, [self, isFullReconnect] { return self->cleanUpParticipants(true, isFullReconnect); })
            .then(self->queue_, [self] {
                self->state_.mutate([](State& s) { s = State(std::move(s.options)); });
            });
    };
    EngineCleanUp started = engine_->beginCleanUp(reason, isFullReconnect, roomSteps);
    started.finished = started.finished.recover(queue_, [self](std::exception_ptr error) {
        self->log("Room cleanUp failed with error: " + errorDescription(error), LogLevel::error, __FILE__, "cleanUp");
        return Promise<void>::rejected(error);
    });
    return started;
}

Promise<void> Room::cleanUpParticipants(bool notify, bool fullReconnect) {
    log("notify: " + boolText(notify));
    ++participantsGeneration_;
    std::vector<std::shared_ptr<Participant>> participants;
    std::vector<Promise<void>> cleanUps;
    // The participants whose clean-up this call begins, and the promises it settles with them.
    std::vector<std::pair<std::shared_ptr<Participant>, Promise<void>>> begun;
    {
        // Clean-ups overlap (the room's, and the one the engine-state handler starts as a full
        // reconnect begins). A participant stays in the state until its clean-up has finished, so
        // the state alone does not tell whether another call is already at it: the record does, read
        // under the same lock as the state. A participant is cleaned up once, and a later call waits
        // for that clean-up; should it fail (it told no leave then), the later call cleans the
        // participant up itself.
        std::lock_guard lock(participantCleanUpsMutex_);
        state_.read([&](const State& s) {
            if (s.localParticipant) participants.push_back(s.localParticipant);
            for (const auto& [sid, participant] : s.remoteParticipants) participants.push_back(participant);
        });
        for (const auto& participant : participants) {
            auto it = participantCleanUps_.find(participant);
            if (it == participantCleanUps_.end()) {
                it = participantCleanUps_.emplace(participant, Promise<void>()).first;
                begun.emplace_back(participant, it->second);
            } else {
                it->second = it->second.recover(queue_, [participant, notify](std::exception_ptr) {
                    return participant->cleanUp(notify);
                });
            }
            cleanUps.push_back(it->second);
        }
    }
    // Outside the lock: a participant's clean-up may take a while to start.
    for (const auto& [participant, done] : begun) {
        if (fullReconnect) {
            if (auto local = std::dynamic_pointer_cast<LocalParticipant>(participant)) noteRepublications(local);
        }
        participant->cleanUp(notify).pipe(done);
    }
    auto self = shared_from_this();
    // Drops only the participants cleaned up here: while a full reconnect runs, the join response of
    // the new session may already have made the next local participant (and remote ones), which
    // must stay. A participant whose clean-up failed stays, and stays in the record too.
    return all(queue_, std::move(cleanUps)).then(queue_, [self, participants] {
        std::lock_guard lock(self->participantCleanUpsMutex_);
        self->state_.mutate([&](State& s) {
            for (const auto& participant : participants) {
                if (s.localParticipant == participant) s.localParticipant = nullptr;
                auto it = s.remoteParticipants.find(participant->sid());
                if (it != s.remoteParticipants.end() && it->second == participant) s.remoteParticipants.erase(it);
            }
        });
        for (const auto& participant : participants) self->participantCleanUps_.erase(participant);
    });
}

Promise<void> Room::onParticipantDisconnect(const std::string& sid, bool announce) {
    std::shared_ptr<RemoteParticipant> removed;
    std::optional<Promise<void>> underWay;
    Promise<void> departure;
    {
        // A participant that a clean-up of the room is at already has its leave on the way.
        std::lock_guard lock(participantCleanUpsMutex_);
        removed = state_.mutate([&](State& s) -> std::shared_ptr<RemoteParticipant> {
            auto it = s.remoteParticipants.find(sid);
            if (it == s.remoteParticipants.end()) return nullptr;
            auto participant = it->second;
            s.remoteParticipants.erase(it);
            return participant;
        });
        if (removed) {
            auto it = participantCleanUps_.find(removed);
            if (it != participantCleanUps_.end()) {
                underWay = it->second;
            } else {
                // Recorded before the clean-up starts: a join of the same identity that comes
                // later waits for this leave.
                departures_.emplace(removed, departure);
            }
        }
    }
    if (!removed) return Promise<void>::rejected(EngineError::state("Participant not found for " + sid));
    if (underWay) return *underWay;
    if (announce) {
        removed->cleanUp(true).pipe(departure);
    } else {
        log("participant " + removed->description() + " left before the room connected", LogLevel::debug, __FILE__,
            "onParticipantDisconnect");
        removed->cleanUpUnannounced().pipe(departure);
    }
    std::weak_ptr<Room> weak = weak_from_this();
    departure.always(queue_, [weak, removed] {
        if (auto room = weak.lock()) {
            std::lock_guard lock(room->participantCleanUpsMutex_);
            room->departures_.erase(removed);
        }
    });
    return departure;
}

bool Room::announcesJoins() const {
    return engine_->state().read([](const Engine::State& s) {
        return s.connectionState.isConnected() || s.connectionState.isReconnecting();
    });
}

void Room::announceJoins(const std::vector<std::shared_ptr<RemoteParticipant>>& joined) {
    for (const auto& participant : joined) {
        const std::string identity = participant->identity();
        std::vector<Promise<void>> earlier;
        if (!identity.empty()) {
            std::lock_guard lock(participantCleanUpsMutex_);
            for (const auto& [gone, done] : departures_) {
                if (gone != participant && gone->identity() == identity) earlier.push_back(done);
            }
        }
        if (earlier.empty()) {
            raiseJoin(participant);
            continue;
        }
        // The server replaced a session of this identity by a new one: the others hear the old
        // session leave before the new one joins, as the server said it.
        log("join of " + participant->description() + " follows the leave of an earlier session of its identity",
            LogLevel::debug, __FILE__, "announceJoins");
        std::weak_ptr<Room> weak = weak_from_this();
        all(queue_, std::move(earlier))
            .recover(queue_, [](std::exception_ptr) {})
            .then(queue_, [weak, participant] {
                if (auto room = weak.lock()) room->raiseJoin(participant);
            });
    }
}

void Room::raiseJoin(const std::shared_ptr<RemoteParticipant>& participant) {
    // Under the lock that a clean-up takes to begin: a participant's join is queued before its
    // leave, or not at all.
    std::lock_guard lock(participantCleanUpsMutex_);
    const bool present = state_.read([&](const State& s) {
        auto it = s.remoteParticipants.find(participant->sid());
        return it != s.remoteParticipants.end() && it->second == participant;
    });
    if (!present || participantCleanUps_.count(participant) || departures_.count(participant)) return;
    auto self = shared_from_this();
    delegates_.notify([self, participant](RoomDelegateBridged& d) { d.roomParticipantDidJoin(*self, participant); },
                      [text = participant->description()] { return "room.participantDidJoin participant: " + text; });
}

void Room::noteRepublications(const std::shared_ptr<LocalParticipant>& local) {
    // Held throughout: a publish of the participant that sees it end (below) and looks for its
    // track's entry finds it noted.
    std::lock_guard lock(republishMutex_);
    // From here on nothing is filed on the participant nor starts publishing on it: what it
    // publishes and what it has on its way are all the user asked of it.
    local->endPublishing(true);
    std::vector<std::shared_ptr<Republication>> noted;
    // A track still being published again after the last full reconnect is published again after
    // this one, by the same entry (so that what follows it follows on): its publish fails with
    // this clean-up.
    // One the user unpublished meanwhile stays off: its track, filed on the participant or on its
    // way there by that republish, is not noted either.
    std::set<std::shared_ptr<LocalTrack>> withdrawn;
    for (const auto& entry : republishing_) {
        if (!entry->dropped) {
            noted.push_back(entry);
        } else {
            withdrawn.insert(entry->track);
        }
    }
    for (const auto& [sid, publication] : local->tracks()) {
        auto track = publication->track();
        auto localTrack = std::dynamic_pointer_cast<LocalTrack>(track);
        auto localPublication = std::dynamic_pointer_cast<LocalTrackPublication>(publication);
        if (!localTrack || withdrawn.count(localTrack)) continue;
        noted.push_back(std::make_shared<Republication>(
            Republication{localTrack, track->publishOptionsValue(), localPublication && localPublication->suspended()}));
    }
    // A publish that this clean-up cuts off fails; its track is published again all the same, and
    // the publish ends as that does.
    const auto underWay = local->publishesUnderWay();
    for (const auto& [track, options] : underWay) {
        if (withdrawn.count(track)) continue;
        noted.push_back(std::make_shared<Republication>(Republication{track, options}));
    }
    carryingOver_ = true;
    std::erase_if(replaced_, [](const auto& weak) { return weak.expired(); });
    replaced_.push_back(local);
    for (const auto& entry : noted) {
        // Unpublished by the user since it was listed above.
        if (entry->dropped) continue;
        auto known = std::find_if(republications_.begin(), republications_.end(),
                                  [&](const auto& r) { return r->track == entry->track; });
        if (known == republications_.end()) {
            republications_.push_back(entry);
        } else {
            (*known)->suspended = (*known)->suspended || entry->suspended;
        }
    }
    for (const auto& [track, options] : underWay) {
        for (const auto& entry : republications_) {
            if (entry->track == track) local->carryPublishInto(track, entry->done);
        }
    }
}

std::vector<std::shared_ptr<Room::Republication>> Room::plannedRepublications() const {
    std::vector<std::shared_ptr<Republication>> planned = republications_;
    for (const auto& entry : republishing_) {
        if (!entry->dropped) planned.push_back(entry);
    }
    return planned;
}

void Room::dropRepublication(const std::shared_ptr<LocalTrack>& track) {
    std::lock_guard lock(republishMutex_);
    std::erase_if(republications_, [&](const auto& r) {
        if (r->track != track) return false;
        r->done.reject(TrackError::publish("the track was unpublished while it was being published again"));
        return true;
    });
    for (const auto& entry : republishing_) {
        if (entry->track == track) entry->dropped = true;
    }
}

bool Room::switchRepublication(Track::Source source, bool enabled) {
    std::shared_ptr<LocalTrack> target;
    {
        std::lock_guard lock(republishMutex_);
        for (const auto& entry : plannedRepublications()) {
            auto track = std::dynamic_pointer_cast<Track>(entry->track);
            if (!track || track->source() != source) continue;
            entry->suspended = false;
            target = entry->track;
            // Asked under the lock, so that it comes in order with the republish's own steps.
            enabled ? target->unmute() : target->mute();
            break;
        }
    }
    if (!target) return false;
    log("[publish] " + std::string(enabled ? "unmuting" : "muting") + " a track to publish again",
        LogLevel::debug, __FILE__, "switchRepublication");
    return true;
}

void Room::abandonRepublications(const std::string& reason) {
    carryingOver_ = false;
    for (const auto& weak : std::exchange(replaced_, {})) {
        if (auto local = weak.lock()) local->endCarryOver();
    }
    for (const auto& entry : std::exchange(republications_, {})) entry->done.reject(EngineError::state(reason));
}

Promise<std::shared_ptr<LocalTrackPublication>> Room::carryOverPublish(const std::shared_ptr<LocalTrack>& track,
                                                                     const std::optional<PublishOptions>& options,
                                                                     bool plan) {
    {
        std::lock_guard lock(republishMutex_);
        for (const auto& entry : republications_) {
            if (entry->track == track) return entry->done;
        }
        for (const auto& entry : republishing_) {
            if (entry->track != track || (entry->dropped && !plan)) continue;
            entry->dropped = false;
            return entry->done;
        }
        if (plan && carryingOver_) {
            auto entry = std::make_shared<Republication>(Republication{track, options});
            republications_.push_back(entry);
            log("[publish] a publish on the replaced local participant is planned for after the full reconnect",
                LogLevel::debug, __FILE__, "carryOverPublish");
            return entry->done;
        }
    }
    auto local = localParticipant();
    if (plan && local && !local->isPublishingEnded()) return local->publish(track, options);
    return Promise<std::shared_ptr<LocalTrackPublication>>::rejected(
        EngineError::state("the room was left while publishing"));
}

void Room::keepRepublication(const std::shared_ptr<LocalTrack>& track) {
    std::lock_guard lock(republishMutex_);
    for (const auto& entry : republishing_) {
        if (entry->track == track) entry->dropped = false;
    }
}

void Room::republishAfterFullReconnect() {
    std::vector<std::shared_ptr<Republication>> list;
    auto local = localParticipant();
    {
        std::lock_guard lock(republishMutex_);
        carryingOver_ = false;
        list = std::exchange(republications_, {});
        if (!list.empty() && !local) {
            for (const auto& entry : list) {
                entry->done.reject(EngineError::state("the room was left while publishing"));
            }
        }
        // Under way from this very step: a source switch or an unpublish made from here on finds
        // the track among the publishes under way, never between the plan and them (where a
        // switch-on would publish a second camera).
        if (local) {
            for (const auto& entry : list) republishing_.push_back(entry);
        }
    }
    if (list.empty()) return;
    if (!local) {
        log("[publish] no local participant to publish " + std::to_string(list.size()) + " track(s) again",
            LogLevel::warning, __FILE__, "republishAfterFullReconnect");
        return;
    }
    log("[publish] publishing " + std::to_string(list.size()) + " track(s) again after the full reconnect",
        LogLevel::info, __FILE__, "republishAfterFullReconnect");
    for (const auto& entry : list) republish(local, entry);
}

void Room::republish(const std::shared_ptr<LocalParticipant>& local, const std::shared_ptr<Republication>& entry) {
    auto track = std::dynamic_pointer_cast<Track>(entry->track);
    if (!track) {
        std::lock_guard lock(republishMutex_);
        std::erase_if(republishing_, [&](const auto& r) { return r == entry; });
        entry->done.reject(TrackError::publish("the track cannot be published again"));
        return;
    }
    {
        std::lock_guard lock(republishMutex_);
        // Unpublished by the user between the noting and now.
        if (entry->dropped) {
            std::erase_if(republishing_, [&](const auto& r) { return r == entry; });
            entry->done.reject(TrackError::publish("the track was unpublished while it was being published again"));
            return;
        }
    }
    std::weak_ptr<Room> weak = weak_from_this();
    std::weak_ptr<LocalParticipant> weakLocal = local;
    // Published as it is: a muted track tells the server so in its add-track request, and its mute
    // runs again once published, so the new publication tells it too and the capture stops again.
    using PublicationPtr = std::shared_ptr<LocalTrackPublication>;
    local->publishTrack(entry->track, entry->options, false)
        .then(queue_,
              [weak, weakLocal, entry, track](const PublicationPtr& publication) -> Promise<PublicationPtr> {
                  auto room = weak.lock();
                  auto local = weakLocal.lock();
                  if (!room || !publication) return Promise<PublicationPtr>::fulfilled(publication);
                  bool dropped = false;
                  {
                      std::lock_guard lock(room->republishMutex_);
                      dropped = entry->dropped;
                      if (!dropped && entry->suspended && TrackInternals::mutedWanted(*track)) {
                          PublicationInternals::markSuspended(*publication, true);
                      }
                  }
                  auto unpublished = [] {
                      return Promise<PublicationPtr>::rejected(
                          TrackError::publish("the track was unpublished while it was being published again"));
                  };
                  if (dropped) {
                      // Unpublished by the user while it was being published again (unless that
                      // unpublish was of this new publication).
                      if (!local || !local->getTrackPublication(publication->sid())) return unpublished();
                      return local->unpublish(publication, true).then(room->queue_, unpublished);
                  }
                  return TrackInternals::reassertMuted(*track).then(room->queue_, [publication] { return publication; });
              })
        .then(queue_, [entry](const PublicationPtr& publication) { entry->done.fulfill(publication); })
        .recover(queue_,
                 [weak, track, entry](std::exception_ptr error) {
                     auto room = weak.lock();
                     if (!room) {
                         entry->done.reject(error);
                         return;
                     }
                     room->log("[publish] publishing " + track->description() + " again failed, error: " +
                                   errorDescription(error),
                               LogLevel::warning, __FILE__, "republishAfterFullReconnect");
                     std::lock_guard lock(room->republishMutex_);
                     // Cut off by the next full reconnect, which publishes it again: it settles then.
                     const bool again = std::find(room->republications_.begin(), room->republications_.end(), entry) !=
                                        room->republications_.end();
                     if (!again) entry->done.reject(error);
                 })
        .then(queue_, [weak, entry] {
            auto room = weak.lock();
            if (!room) return;
            std::lock_guard lock(room->republishMutex_);
            std::erase_if(room->republishing_, [&](const auto& r) { return r == entry; });
        });
}

void Room::resetTrackSettings() {
    log("resetting track settings...");
    for (const auto& [sid, participant] : remoteParticipants()) {
        for (const auto& [trackSid, publication] : participant->tracks()) {
            if (auto remote = std::dynamic_pointer_cast<RemoteTrackPublication>(publication)) remote->resetTrackSettings();
        }
    }
}

Promise<void> Room::waitForPrimaryTransportConnect() {
    return engine_->state().mutate([&](Engine::State& s) {
        return s.primaryTransportConnectedCompleter.wait(queue_, transportConnectTimeout, [] {
            return TransportError::timedOut("primary transport didn't connect");
        });
    });
}

Promise<void> Room::waitForPublisherTransportConnect() {
    return engine_->state().mutate([&](Engine::State& s) {
        return s.publisherTransportConnectedCompleter.wait(queue_, transportConnectTimeout, [] {
            return TransportError::timedOut("publisher transport didn't connect");
        });
    });
}

Promise<void> Room::sendSimulate(const SimulateScenario& scenario) {
    return engine_->signalClient()->sendSimulate(scenario);
}

// --- Audio switches -----------------------------------------------------------------------------

std::shared_ptr<platform::webrtc::RTCAudioDeviceModule> Room::audioDeviceModule() {
    return WebRTCFactory::peerConnectionFactory().audioDeviceModule();
}
bool Room::bypassVoiceProcessing() { return Engine::bypassVoiceProcessing(); }
void Room::setBypassVoiceProcessing(bool value) { Engine::setBypassVoiceProcessing(value); }

// --- EngineRoomInterface ------------------------------------------------------------------------

RoomOptions Room::roomOptions() const { return state_.get(&State::options); }

bool Room::isLeaving() const { return engine_->isLeaving(); }

Promise<void> Room::sendMuteTrack(const std::string& trackSid, bool muted) {
    return engine_->signalClient()->sendMuteTrack(trackSid, muted);
}

Promise<void> Room::sendUpdateSubscription(const std::string& participantSid, const std::string& trackSid,
                                           bool subscribed) {
    return engine_->signalClient()->sendUpdateSubscription(participantSid, trackSid, subscribed);
}

Promise<void> Room::sendUpdateTrackSettings(const std::string& trackSid, const TrackSettings& settings) {
    return engine_->signalClient()->sendUpdateTrackSettings(trackSid, settings);
}

Promise<void> Room::sendUpdateVideoLayers(const std::string& trackSid, const std::vector<VideoLayer>& layers) {
    return engine_->signalClient()->sendUpdateVideoLayers(trackSid, layers);
}

Promise<void> Room::sendUpdateSubscriptionPermission(
    bool allParticipants, const std::vector<std::shared_ptr<ParticipantTrackPermission>>& trackPermissions) {
    return engine_->signalClient()->sendUpdateSubscriptionPermission(allParticipants, trackPermissions);
}

Promise<void> Room::sendData(const UserPacket& packet, Reliability reliability) {
    return engine_->send(packet, reliability);
}

std::optional<std::vector<TrackPublishedResponse>> Room::localPublishedTracksInfo() const {
    auto local = localParticipant();
    if (!local) return std::nullopt;
    return local->publishedTracksInfo();
}

std::vector<EngineRoomInterface::RemotePublicationInfo> Room::remotePublications() const {
    std::vector<RemotePublicationInfo> result;
    for (const auto& [sid, participant] : remoteParticipants()) {
        for (const auto& [trackSid, publication] : participant->tracks()) {
            result.push_back(RemotePublicationInfo{publication->sid(), publication->subscribed()});
        }
    }
    return result;
}

// --- Signalling events --------------------------------------------------------------------------

std::shared_ptr<RemoteParticipant> Room::State::ensureRemoteParticipant(const std::string& sid,
                                                                        const ParticipantInfo* info,
                                                                        const std::shared_ptr<Room>& room) {
    auto it = remoteParticipants.find(sid);
    if (it != remoteParticipants.end()) return it->second;
    auto participant = RemoteParticipant::make(sid, info, room);
    remoteParticipants.insert(sid, participant);
    return participant;
}

bool Room::State::hasDeparted(const std::string& sid) const {
    return std::find(departedSids.begin(), departedSids.end(), sid) != departedSids.end();
}

void Room::State::noteDeparted(const std::string& sid) {
    if (hasDeparted(sid)) return;
    if (departedSids.size() == maxDepartedSids) forgetDeparted(departedSids.front());
    departedSids.push_back(sid);
}

std::vector<Room::State::HeldTrack> Room::State::forgetDeparted(const std::string& sid) {
    std::vector<HeldTrack> held;
    if (auto it = std::find(departedSids.begin(), departedSids.end(), sid); it != departedSids.end()) {
        departedSids.erase(it);
    }
    for (auto it = heldTracks.begin(); it != heldTracks.end();) {
        if (it->participantSid == sid) {
            held.push_back(std::move(*it));
            it = heldTracks.erase(it);
        } else {
            ++it;
        }
    }
    return held;
}

void Room::State::holdTrack(HeldTrack held) {
    if (heldTracks.size() == maxHeldTracks) heldTracks.pop_front();
    heldTracks.push_back(std::move(held));
}

namespace {

// The participant under `sid`: the local one when its sid matches, else the remote one, else null.
std::shared_ptr<Participant> participantFor(const Room::State& s, const std::string& sid) {
    if (s.localParticipant && s.localParticipant->sid() == sid) return s.localParticipant;
    auto it = s.remoteParticipants.find(sid);
    return it == s.remoteParticipants.end() ? nullptr : it->second;
}

template <class List>
std::string listText(const List& list) {
    std::string text = "[";
    bool first = true;
    for (const auto& item : list) {
        if (!first) text += ", ";
        first = false;
        text += item.ShortDebugString();
    }
    return text + "]";
}

std::string wireEnumText(const std::string& name, int value) {
    return name.empty() ? pelorix::unrecognizedText(value) : name;
}

// Whether the error is TrackError.state (a publication that is not known yet).
bool isTrackStateError(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const TrackError& trackError) {
        return trackError.kind() == TrackError::Kind::state;
    } catch (...) {
    }
    return false;
}

std::string participantsText(const std::vector<std::shared_ptr<Participant>>& participants) {
    std::string text = "[";
    for (size_t i = 0; i < participants.size(); ++i) text += (i ? ", " : "") + participants[i]->description();
    return text + "]";
}

}  // namespace

bool Room::signalClient(SignalClient&, const JoinResponse& joinResponse) {
    log("server version: " + joinResponse.server_version() + ", region: " + joinResponse.server_region(),
        LogLevel::info);
    // The connect it answers was ended by the user's disconnect: it brings no participants.
    if (isLeaving()) {
        log("join response after the disconnect began, ignored", LogLevel::debug);
        return true;
    }
    auto self = shared_from_this();
    std::vector<std::pair<std::shared_ptr<RemoteParticipant>, std::vector<State::HeldTrack>>> backWithTracks;
    // The join response of a full reconnect: its clean-up told the leave of every participant the
    // room had, so those it lists are announced again. A first connect builds them silently.
    const bool announce = announcesJoins();
    std::vector<std::shared_ptr<RemoteParticipant>> joined;
    state_.mutate([&](State& s) {
        const auto& room = joinResponse.room();
        s.sid = room.sid();
        s.name = room.name();
        s.metadata = room.metadata();
        s.serverVersion = joinResponse.server_version();
        s.serverRegion = joinResponse.server_region().empty() ? std::nullopt
                                                              : std::optional<std::string>(joinResponse.server_region());
        s.isRecording = room.active_recording();
        if (joinResponse.has_participant()) {
            const auto& info = joinResponse.participant();
            // Each session's first join response brings a new local participant: a connect and a
            // full reconnect clean up first, and that clean-up ends the old participant's
            // publishing. A join response repeated within the session (on the live connection, or
            // held behind the response gate while the engine still connects) describes the
            // participant the room already has: the room keeps that object, and with it its
            // publications, and takes the new information.
            const auto& current = s.localParticipant;
            if (!current || current->isPublishingEnded()) {
                s.localParticipant = LocalParticipant::make(info.sid(), info.identity(), info.name(), self, info);
            } else if (current->sid() == info.sid()) {
                current->updateFromInfo(info);
            } else {
                log("join response names local participant " + info.sid() + " in the session of " + current->sid() +
                        ", keeping " + current->sid(),
                    LogLevel::warning);
            }
        }
        for (const auto& info : joinResponse.other_participants()) {
            auto held = s.forgetDeparted(info.sid());
            const bool known = s.remoteParticipants.count(info.sid()) > 0;
            auto participant = s.ensureRemoteParticipant(info.sid(), &info, self);
            if (!held.empty()) backWithTracks.emplace_back(participant, std::move(held));
            if (announce && !known) joined.push_back(participant);
        }
    });
    announceJoins(joined);
    attachHeldTracks(backWithTracks);
    return true;
}

bool Room::signalClient(SignalClient&, const std::vector<ParticipantInfo>& participants) {
    if (isLogged(LogLevel::debug)) log("participants: " + listText(participants));
    auto self = shared_from_this();
    // When every entry names a participant the room keeps, the room's own state does not change:
    // the infos are applied under a read, which (unlike a write) does not copy the whole state, so
    // an update costs the same in a small and in a large room. Writers still wait for it.
    bool applied = state_.read([&](const State& s) {
        for (const auto& info : participants) {
            bool isLocal = s.localParticipant && s.localParticipant->sid() == info.sid();
            if (!isLocal && (info.state() == ParticipantInfo::DISCONNECTED || !s.remoteParticipants.count(info.sid()))) {
                return false;
            }
        }
        for (const auto& info : participants) {
            if (s.localParticipant && s.localParticipant->sid() == info.sid()) {
                s.localParticipant->updateFromInfo(info);
            } else {
                s.remoteParticipants.at(info.sid())->updateFromInfo(info);
            }
        }
        return true;
    });
    if (applied) return true;
    std::vector<std::string> disconnected;
    std::vector<std::shared_ptr<RemoteParticipant>> joined;
    std::vector<std::pair<std::shared_ptr<RemoteParticipant>, std::vector<State::HeldTrack>>> backWithTracks;
    state_.mutate([&](State& s) {
        for (const auto& info : participants) {
            if (s.localParticipant && s.localParticipant->sid() == info.sid()) {
                s.localParticipant->updateFromInfo(info);
                continue;
            }
            bool known = s.remoteParticipants.count(info.sid()) > 0;
            auto participant = s.ensureRemoteParticipant(info.sid(), &info, self);
            if (info.state() == ParticipantInfo::DISCONNECTED) {
                // A participant known only from its media track learns who it was from its
                // departure, so that its leave names it.
                if (known && !ParticipantInternals::info(*participant)) {
                    ParticipantInternals::state(*participant).mutate([&](Participant::State& ps) {
                        if (ps.identity.empty()) ps.identity = info.identity();
                        if (ps.name.empty()) ps.name = info.name();
                    });
                }
                s.noteDeparted(info.sid());
                disconnected.push_back(info.sid());
            } else if (!known) {
                // New to the room, or listed again after its departure (it resumed): a
                // participant as before, whose tracks are taken up again, with those that
                // arrived while it was gone.
                auto held = s.forgetDeparted(info.sid());
                if (!held.empty()) backWithTracks.emplace_back(participant, std::move(held));
                joined.push_back(participant);
            } else {
                participant->updateFromInfo(info);
            }
        }
    });
    // Before the room is connected the host has been told of nobody (it finds the participants in
    // the room's state once connected, and joins are not raised until then): a participant that
    // leaves meanwhile leaves unannounced as well. Its leave would be the last the host hears of
    // its identity, even when a new session of that identity is in the room.
    // A departure that comes as the room's session ends (the engine is disconnected with the
    // reason of that end already) is told as well: it takes the participant out of the room before
    // the clean-up looks, and its leave would be told by nobody.
    const bool announcing = announcesJoins();
    const bool sessionEnding = engine_->state().read([](const Engine::State& s) {
        return s.connectionState.isDisconnected() && s.connectionState.reason().has_value();
    });
    for (const auto& sid : disconnected) onParticipantDisconnect(sid, announcing || sessionEnding);
    if (!joined.empty() && announcing) announceJoins(joined);
    attachHeldTracks(backWithTracks);
    return true;
}

void Room::attachHeldTracks(
    const std::vector<std::pair<std::shared_ptr<RemoteParticipant>, std::vector<State::HeldTrack>>>& held) {
    const uint64_t generation = participantsGeneration_.load();
    for (const auto& [participant, tracks] : held) {
        for (const auto& t : tracks) {
            log("held media track from: " + t.participantSid + ", sid: " + t.trackSid + ", attached", LogLevel::debug);
            attachRemoteTrack(participant, t.track, t.trackSid, trackAttachRetries, generation);
        }
    }
}

bool Room::signalClient(SignalClient&, const pelorix::Room& room) {
    state_.mutate([&](State& s) {
        s.metadata = room.metadata();
        s.isRecording = room.active_recording();
    });
    return true;
}

bool Room::signalClient(SignalClient&, const std::vector<SpeakerInfo>& speakers) {
    log("speakers: " + listText(speakers), LogLevel::trace);
    auto active = state_.mutate([&](State& s) {
        std::map<std::string, std::shared_ptr<Participant>> bySid;
        for (const auto& participant : s.activeSpeakers) bySid[participant->sid()] = participant;
        for (const auto& speaker : speakers) {
            auto participant = participantFor(s, speaker.sid());
            if (!participant) continue;
            ParticipantInternals::state(*participant).mutate([&](Participant::State& ps) {
                ps.audioLevel = speaker.level();
                ps.isSpeaking = speaker.active();
            });
            if (speaker.active()) {
                bySid[speaker.sid()] = participant;
            } else {
                bySid.erase(speaker.sid());
            }
        }
        std::vector<std::pair<float, std::shared_ptr<Participant>>> levels;
        for (const auto& [sid, participant] : bySid) levels.emplace_back(participant->audioLevel(), participant);
        std::stable_sort(levels.begin(), levels.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        s.activeSpeakers.clear();
        for (auto& [level, participant] : levels) s.activeSpeakers.push_back(std::move(participant));
        return s.activeSpeakers;
    });
    if (engineIsConnected()) {
        auto self = shared_from_this();
        delegates_.notify([self, active](RoomDelegateBridged& d) { d.roomDidUpdateSpeakers(*self, active); },
                          [text = listText(speakers)] { return "room.didUpdate speakers: " + text; });
    }
    return true;
}

bool Room::signalClient(SignalClient&, const std::vector<ConnectionQualityInfo>& qualities) {
    log("connectionQuality: " + listText(qualities), LogLevel::trace);
    State current = state_.readCopy();
    for (const auto& entry : qualities) {
        auto participant = participantFor(current, entry.participant_sid());
        if (!participant) continue;
        auto quality = toConnectionQuality(entry.quality());
        ParticipantInternals::state(*participant).mutate([&](Participant::State& ps) { ps.connectionQuality = quality; });
    }
    return true;
}

bool Room::signalClientDidUpdateRemoteMute(SignalClient&, const std::string& trackSid, bool muted) {
    log("trackSid: " + trackSid + " muted: " + boolText(muted));
    auto local = localParticipant();
    if (!local) return true;
    auto publication = local->getTrackPublication(trackSid);
    if (!publication) return true;
    if (muted) {
        publication->mute();
    } else {
        publication->unmute();
    }
    return true;
}

bool Room::signalClient(SignalClient&, const std::vector<StreamStateInfo>& states) {
    std::string text;
    for (const auto& entry : states) {
        if (!text.empty()) text += ", ";
        text += "(" + entry.track_sid() + ": " + wireEnumText(pelorix::StreamState_Name(entry.state()), entry.state()) + ")";
    }
    log("did update trackStates: " + text);
    auto participants = remoteParticipants();
    for (const auto& entry : states) {
        auto it = participants.find(entry.participant_sid());
        if (it == participants.end()) continue;
        auto publication = it->second->getTrackPublication(entry.track_sid());
        if (!publication) continue;
        auto streamState = toStreamState(entry.state());
        PublicationInternals::state(*publication).mutate([&](TrackPublication::State& ps) { ps.streamState = streamState; });
    }
    return true;
}

bool Room::signalClient(SignalClient&, const std::string& trackSid, const std::vector<SubscribedQuality>& qualities) {
    std::string text;
    for (const auto& quality : qualities) text += (text.empty() ? "" : ", ") + pelorix::description(quality);
    log("qualities: " + text);
    if (auto local = localParticipant()) local->onSubscribedQualitiesUpdate(trackSid, qualities);
    return true;
}

bool Room::signalClient(SignalClient&, const SubscriptionPermissionUpdate& update) {
    log("did update subscriptionPermission: " + update.ShortDebugString());
    auto participants = remoteParticipants();
    auto it = participants.find(update.participant_sid());
    if (it == participants.end()) return true;
    if (auto publication = it->second->getTrackPublication(update.track_sid())) {
        publication->setSubscriptionAllowed(update.allowed());
    }
    return true;
}

bool Room::signalClient(SignalClient&, const TrackUnpublishedResponse& response) {
    log();
    auto local = localParticipant();
    auto publication = local ? local->getTrackPublication(response.track_sid()) : nullptr;
    if (!publication) {
        log("track publication not found", LogLevel::warning);
        return true;
    }
    std::weak_ptr<Room> weak = shared_from_this();
    std::string trackSid = response.track_sid();
    local->unpublish(publication, true)
        .then(queue_,
              [weak, trackSid] {
                  if (auto room = weak.lock()) room->log("unpublished track(" + trackSid);
              })
        .catchError(queue_, [weak, trackSid](std::exception_ptr error) {
            if (auto room = weak.lock()) {
                room->log("failed to unpublish track(" + trackSid + ", error: " + errorDescription(error),
                          LogLevel::warning);
            }
        });
    return true;
}

bool Room::signalClientDidReceiveLeave(SignalClient&, bool canReconnect, pelorix::DisconnectReason reason) {
    log("canReconnect: " + boolText(canReconnect) + ", reason: " + wireReasonText(reason));
    if (canReconnect) {
        engine_->state().mutate([reason](Engine::State& s) {
            s.nextPreferredReconnectMode = ReconnectMode::full;
            if (s.connectionState.isReconnecting()) s.serverLeaveDuringAttempt = reason;
        });
    } else {
        cleanUp(toDisconnectReason(reason), false);
    }
    return true;
}

// --- Engine events ------------------------------------------------------------------------------

void Room::engineDidMutate(Engine&, const Engine::State& newState, const Engine::State& oldState) {
    if (!(newState.connectionState == oldState.connectionState)) {
        const bool fullReconnectSucceeded = newState.connectionState.isConnected() &&
                                            oldState.connectionState.isReconnecting() &&
                                            newState.reconnectMode == ReconnectMode::full;
        // A mute signal written to the socket just lost may not have reached the server.
        if (newState.connectionState.isReconnecting() && oldState.connectionState.isConnected()) {
            if (auto local = localParticipant()) local->muteSignalsMayBeLost();
        }
        if (newState.connectionState.isConnected()) {
            if (newState.reconnectMode == ReconnectMode::quick) resetTrackSettings();
            if (auto local = localParticipant()) {
                std::weak_ptr<Room> weak = shared_from_this();
                local->sendTrackSubscriptionPermissions().catchError(queue_, [weak](std::exception_ptr error) {
                    if (auto room = weak.lock()) {
                        room->log("Failed to send track subscription permissions, error: " + errorDescription(error),
                                  LogLevel::error, __FILE__, "engineDidMutate");
                    }
                });
                // Mute changes the server missed while the signal could not be sent.
                local->resendMuteSignals().catchError(queue_, [](std::exception_ptr) {});
            }
            if (fullReconnectSucceeded) republishAfterFullReconnect();
        }
        auto self = shared_from_this();
        auto newValue = newState.connectionState;
        auto oldValue = oldState.connectionState;
        delegates_.notify(
            [self, newValue, oldValue](RoomDelegateBridged& d) {
                d.roomDidUpdateConnectionState(*self, newValue.toBridged(), oldValue.toBridged());
                if (auto* full = dynamic_cast<RoomDelegate*>(&d)) full->roomDidUpdate(*self, newValue, oldValue);
            },
            [newValue, oldValue] {
                return "room.didUpdate connectionState: " + newValue.id() + " oldValue: " + oldValue.id();
            });
    }
    // The mode a past reconnect left in place says nothing: a full attempt begins when the engine
    // was not already in a full one.
    bool fullReconnectBegins = newState.connectionState.isReconnecting() &&
                               newState.reconnectMode == ReconnectMode::full &&
                               !(oldState.connectionState.isReconnecting() && oldState.reconnectMode == ReconnectMode::full);
    if (fullReconnectBegins) cleanUpParticipants(true, true);
}

void Room::engineDidUpdateSpeakers(Engine&, const std::vector<SpeakerInfo>& speakers) {
    auto result = state_.mutate([&](State& s) {
        std::vector<std::shared_ptr<Participant>> list;
        std::set<std::string> named;
        auto silence = [](const std::shared_ptr<Participant>& participant) {
            ParticipantInternals::state(*participant).mutate([](Participant::State& ps) {
                ps.audioLevel = 0;
                ps.isSpeaking = false;
            });
        };
        for (const auto& speaker : speakers) {
            named.insert(speaker.sid());
            auto participant = participantFor(s, speaker.sid());
            if (!participant) continue;
            ParticipantInternals::state(*participant).mutate([&](Participant::State& ps) {
                ps.audioLevel = speaker.level();
                ps.isSpeaking = true;
            });
            list.push_back(participant);
        }
        if (s.localParticipant && !named.count(s.localParticipant->sid())) silence(s.localParticipant);
        for (const auto& [sid, participant] : s.remoteParticipants) {
            if (!named.count(sid)) silence(participant);
        }
        return list;
    });
    if (!engineIsConnected()) return;
    auto self = shared_from_this();
    delegates_.notify([self, result](RoomDelegateBridged& d) { d.roomDidUpdateSpeakers(*self, result); },
                      [text = participantsText(result)] { return "room.didUpdate speakers: " + text; });
}

void Room::engineDidAddTrack(Engine&, const std::shared_ptr<platform::webrtc::RTCMediaStreamTrack>& track,
                             const std::vector<std::shared_ptr<platform::webrtc::RTCMediaStream>>& streams) {
    if (streams.empty() || !streams.front() || !track) {
        log("Received onTrack with no streams!", LogLevel::warning);
        return;
    }
    auto unpacked = unpack(streams.front()->streamId());
    const std::string participantSid = std::move(unpacked.first);
    std::string trackSid = std::move(unpacked.second);
    if (trackSid.empty()) trackSid = track->trackId();
    auto self = shared_from_this();
    auto participant = state_.mutate([&](State& s) -> std::shared_ptr<RemoteParticipant> {
        // The server announced this participant's departure before the track came: it stays gone,
        // and the track waits in case the server lists it again.
        if (!s.remoteParticipants.count(participantSid) && s.hasDeparted(participantSid)) {
            s.holdTrack(State::HeldTrack{participantSid, trackSid, track});
            return nullptr;
        }
        return s.ensureRemoteParticipant(participantSid, nullptr, self);
    });
    if (!participant) {
        log("media track of departed participant: " + participantSid + ", sid: " + trackSid + ", held",
            LogLevel::debug);
        return;
    }
    log("added media track from: " + participantSid + ", sid: " + trackSid);
    attachRemoteTrack(participant, track, trackSid, trackAttachRetries, participantsGeneration_.load());
}

void Room::attachRemoteTrack(const std::shared_ptr<RemoteParticipant>& participant,
                             const std::shared_ptr<platform::webrtc::RTCMediaStreamTrack>& track,
                             const std::string& trackSid, int retriesLeft, uint64_t generation) {
    std::weak_ptr<Room> weakRoom = weak_from_this();
    std::weak_ptr<RemoteParticipant> weakParticipant = participant;
    participant->addSubscribedMediaTrack(track, trackSid)
        .catchError(platform::dispatch::DispatchQueue::main(), [=](std::exception_ptr error) {
            if (retriesLeft <= 0 || !isTrackStateError(error)) return;
            auto retry = [=] {
                auto room = weakRoom.lock();
                auto participant = weakParticipant.lock();
                // A clean-up since the first attempt ends the retries: the participant is gone from the room.
                if (!room || !participant || room->participantsGeneration_.load() != generation) return;
                room->attachRemoteTrack(participant, track, trackSid, retriesLeft - 1, generation);
            };
            platform::dispatch::DispatchQueue::main()->asyncAfter(trackAttachRetryDelay, retry);
        });
}

void Room::engineDidRemoveTrack(Engine&, const std::shared_ptr<platform::webrtc::RTCMediaStreamTrack>& track) {
    if (!track) return;
    auto trackId = track->trackId();
    // A track held for a departed participant that goes before it is listed again is not attached.
    auto isThisTrack = [&](const State::HeldTrack& h) { return h.track == track || h.track->trackId() == trackId; };
    if (state_.read([&](const State& s) { return std::any_of(s.heldTracks.begin(), s.heldTracks.end(), isThisTrack); })) {
        state_.mutate([&](State& s) { std::erase_if(s.heldTracks, isThisTrack); });
        return;
    }
    for (const auto& [sid, participant] : remoteParticipants()) {
        for (const auto& [trackSid, publication] : participant->tracks()) {
            if (publication->sid() != trackId) continue;
            publication->set(std::shared_ptr<Track>());
            return;
        }
    }
}

void Room::engineDidReceive(Engine&, const UserPacket& userPacket) {
    auto participants = remoteParticipants();
    auto it = participants.find(userPacket.participant_sid());
    std::shared_ptr<RemoteParticipant> sender = it == participants.end() ? nullptr : it->second;
    if (!engineIsConnected()) return;
    auto self = shared_from_this();
    std::string payload = userPacket.payload();
    // The payload is the users' own data: the log shows its length only.
    auto label = [size = payload.size()] { return std::to_string(size) + " bytes"; };
    delegates_.notify(
        [self, sender, payload](RoomDelegateBridged& d) { d.roomParticipantDidReceiveData(*self, sender, payload); },
        [label] { return "room.didReceive data: " + label(); });
    if (!sender) return;
    std::weak_ptr<RemoteParticipant> weakSender = sender;
    ParticipantInternals::delegates(*sender).notify(
        [weakSender, payload](ParticipantDelegate& d) {
            if (auto participant = weakSender.lock()) d.participantDidReceiveData(*participant, payload);
        },
        [label] { return "participant.didReceive data: " + label(); });
}

void Room::engineDidGenerateStats(Engine&, const std::vector<TrackStats>& stats, SignalTarget) {
    State current = state_.readCopy();
    std::vector<std::shared_ptr<Participant>> participants;
    if (current.localParticipant) participants.push_back(current.localParticipant);
    for (const auto& [sid, participant] : current.remoteParticipants) participants.push_back(participant);
    for (const auto& participant : participants) {
        for (const auto& [sid, publication] : participant->tracks()) {
            auto track = publication->track();
            if (!track || !track->mediaTrack()) continue;
            auto trackId = track->mediaTrack()->trackId();
            const TrackStats* last = nullptr;
            for (const auto& entry : stats) {
                if (entry.trackId() == trackId) last = &entry;
            }
            if (last) TrackInternals::set(*track, *last);
        }
    }
}

// --- App state ----------------------------------------------------------------------------------

void Room::appDidEnterBackground() {
    if (!roomOptions().suspendLocalVideoTracksInBackground()) return;
    std::vector<Promise<void>> suspensions;
    {
        // The video tracks to publish again after a full reconnect under way are suspended too.
        std::lock_guard lock(republishMutex_);
        for (const auto& entry : plannedRepublications()) {
            auto track = std::dynamic_pointer_cast<Track>(entry->track);
            if (!track || track->kind() != Track::Kind::video || TrackInternals::mutedWanted(*track)) continue;
            entry->suspended = true;
            suspensions.push_back(entry->track->mute());
        }
    }
    auto local = localParticipant();
    if (local) {
        for (const auto& publication : local->localVideoTracks()) suspensions.push_back(publication->suspend());
    }
    if (suspensions.empty()) return;
    auto self = shared_from_this();
    all(queue_, std::move(suspensions)).then(queue_, [self] {
        self->log("suspended all video tracks", LogLevel::debug, __FILE__, "appDidEnterBackground");
    });
}

void Room::appWillEnterForeground() {
    std::vector<Promise<void>> resumptions;
    {
        std::lock_guard lock(republishMutex_);
        for (const auto& entry : plannedRepublications()) {
            if (!std::exchange(entry->suspended, false)) continue;
            resumptions.push_back(entry->track->unmute());
        }
    }
    if (auto local = localParticipant()) {
        for (const auto& publication : local->localVideoTracks()) resumptions.push_back(publication->resume());
    }
    if (resumptions.empty()) return;
    auto self = shared_from_this();
    all(queue_, std::move(resumptions)).then(queue_, [self] {
        self->log("resumed all video tracks", LogLevel::debug, __FILE__, "appWillEnterForeground");
    });
}

void Room::appWillTerminate() { disconnect(); }

}  // namespace pelorix::sdk
