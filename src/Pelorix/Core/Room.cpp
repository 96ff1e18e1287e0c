#include "Pelorix/Core/Room.h"

#include <utility>

#include "Pelorix/Core/WebRTCFactory.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Publications/RemoteTrackPublication.h"
#include "Pelorix/Support/AppStateListener.h"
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
    engine_->setRoom(std::weak_ptr<EngineRoomInterface>(self));
    engine_->add(std::shared_ptr<EngineDelegate>(self));
    engine_->signalClient()->add(std::shared_ptr<SignalClientDelegate>(self));
    if (delegate) {
        log("delegate: " + bareTypeName(typeid(*delegate)));
        delegates_.add(delegate);
    }
    AppStateListener::shared().add(std::shared_ptr<AppStateDelegate>(self));
}

Room::~Room() { log(); }

// --- Properties ---------------------------------------------------------------------------------

std::optional<std::string> Room::sid() const { return state_.get(&State::sid); }
std::optional<std::string> Room::name() const { return state_.get(&State::name); }
std::optional<std::string> Room::metadata() const { return state_.get(&State::metadata); }
std::optional<std::string> Room::serverVersion() const { return state_.get(&State::serverVersion); }
std::optional<std::string> Room::serverRegion() const { return state_.get(&State::serverRegion); }
std::shared_ptr<LocalParticipant> Room::localParticipant() const { return state_.get(&State::localParticipant); }
std::map<std::string, std::shared_ptr<RemoteParticipant>> Room::remoteParticipants() const {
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
    State current = state_.readCopy();
    if (current.localParticipant) {
        log("localParticipant is not nil", LogLevel::warning);
        return Promise<std::shared_ptr<Room>>::rejected(EngineError::state("localParticipant is not nil"));
    }
    if (roomOptions && !(*roomOptions == current.options)) {
        state_.mutate([&](State& s) { s.options = *roomOptions; });
    }
    auto self = shared_from_this();
    return engine_->connect(url, token, connectOptions).then(queue_, [self] {
        auto local = self->localParticipant();
        self->log("connected to " + self->description() + " " + (local ? local->description() : std::string("nil")),
                  LogLevel::info, __FILE__, "connect");
        return self;
    });
}

Promise<void> Room::disconnect() {
    auto state = connectionState();
    if (state.isDisconnected()) return Promise<void>::fulfilled();
    std::weak_ptr<Room> weak = shared_from_this();
    return engine_->signalClient()
        ->sendLeave()
        .recover(queue_,
                 [weak](std::exception_ptr error) {
                     if (auto room = weak.lock()) {
                         room->log("Failed to send leave, error: " + errorDescription(error), LogLevel::debug,
                                   __FILE__, "disconnect");
                     }
                 })
        .then(queue_, [weak] {
            // Resolves once the room is fully cleaned up, so a connect right after it starts afresh.
            auto room = weak.lock();
            if (!room) return Promise<void>::fulfilled();
            return room->cleanUp(DisconnectReason::Kind::user, false).recover(room->queue_, [](std::exception_ptr) {});
        });
}

Promise<std::nullptr_t> Room::disconnectBridged() {
    return disconnect().then(queue_, [] { return nullptr; });
}

// --- Clean-up -----------------------------------------------------------------------------------

Promise<void> Room::cleanUp(std::optional<DisconnectReason> reason, bool isFullReconnect) {
    log("reason: " + reasonText(reason));
    auto self = shared_from_this();
    auto roomSteps = [self]() -> Promise<void> {
        // The participants' clean-up and the state reset run on the room's queue, holding the room.
        return Promise<void>::fulfilled()
            .then(self->queue_, [self] { return self->cleanUpParticipants(true); })
            .then(self->queue_, [self] {
                self->state_.mutate([](State& s) { s = State(std::move(s.options)); });
            });
    };
    return engine_->cleanUp(reason, isFullReconnect, roomSteps).recover(queue_, [self](std::exception_ptr error) {
        self->log("Room cleanUp failed with error: " + errorDescription(error), LogLevel::error, __FILE__, "cleanUp");
        return Promise<void>::rejected(error);
    });
}

Promise<void> Room::cleanUpParticipants(bool notify) {
    log("notify: " + boolText(notify));
    State current = state_.readCopy();
    std::vector<Promise<void>> cleanUps;
    if (current.localParticipant) cleanUps.push_back(current.localParticipant->cleanUp(notify));
    for (const auto& [sid, participant] : current.remoteParticipants) cleanUps.push_back(participant->cleanUp(notify));
    auto self = shared_from_this();
    return all(queue_, std::move(cleanUps)).then(queue_, [self] {
        self->state_.mutate([](State& s) {
            s.localParticipant = nullptr;
            s.remoteParticipants.clear();
        });
    });
}

Promise<void> Room::onParticipantDisconnect(const std::string& sid) {
    auto removed = state_.mutate([&](State& s) -> std::shared_ptr<RemoteParticipant> {
        auto it = s.remoteParticipants.find(sid);
        if (it == s.remoteParticipants.end()) return nullptr;
        auto participant = it->second;
        s.remoteParticipants.erase(it);
        return participant;
    });
    if (!removed) return Promise<void>::rejected(EngineError::state("Participant not found for " + sid));
    return removed->cleanUp(true);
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

bool Room::signalClient(SignalClient&, const JoinResponse& joinResponse) {
    log("server version: " + joinResponse.server_version() + ", region: " + joinResponse.server_region(),
        LogLevel::info);
    state_.mutate([&](State& s) {
        const auto& room = joinResponse.room();
        s.sid = room.sid();
        s.name = room.name();
        s.metadata = room.metadata();
        s.serverVersion = joinResponse.server_version();
        s.serverRegion = joinResponse.server_region().empty() ? std::nullopt
                                                              : std::optional<std::string>(joinResponse.server_region());
        s.isRecording = room.active_recording();
    });
    return true;
}

bool Room::signalClient(SignalClient&, const pelorix::Room& room) {
    state_.mutate([&](State& s) {
        s.metadata = room.metadata();
        s.isRecording = room.active_recording();
    });
    return true;
}

bool Room::signalClientDidReceiveLeave(SignalClient&, bool canReconnect, pelorix::DisconnectReason reason) {
    log("canReconnect: " + boolText(canReconnect) + ", reason: " + wireReasonText(reason));
    if (canReconnect) {
        engine_->state().mutate([](Engine::State& s) { s.nextPreferredReconnectMode = ReconnectMode::full; });
    } else {
        cleanUp(toDisconnectReason(reason), false);
    }
    return true;
}

// --- Engine events ------------------------------------------------------------------------------

void Room::engineDidMutate(Engine&, const Engine::State& newState, const Engine::State& oldState) {
    if (!(newState.connectionState == oldState.connectionState)) {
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
            }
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
    bool fullReconnectBegins = newState.connectionState.isReconnecting() &&
                               newState.reconnectMode == ReconnectMode::full &&
                               oldState.reconnectMode != ReconnectMode::full;
    if (fullReconnectBegins) cleanUpParticipants(true);
}

void Room::engineDidReceive(Engine&, const UserPacket& userPacket) {
    auto participants = remoteParticipants();
    auto it = participants.find(userPacket.participant_sid());
    std::shared_ptr<RemoteParticipant> sender = it == participants.end() ? nullptr : it->second;
    if (!engineIsConnected()) return;
    auto self = shared_from_this();
    std::string payload = userPacket.payload();
    delegates_.notify(
        [self, sender, payload](RoomDelegateBridged& d) { d.roomParticipantDidReceiveData(*self, sender, payload); },
        [size = payload.size()] { return "room.didReceive data: " + std::to_string(size) + " bytes"; });
}

// The handlers below match speakers, tracks and statistics to participants and publications; with
// no participant classes in the room yet there is nothing for them to reach, so they only log.
void Room::engineDidUpdateSpeakers(Engine&, const std::vector<SpeakerInfo>& speakers) {
    log("speakers: " + std::to_string(speakers.size()), LogLevel::trace);
}

void Room::engineDidAddTrack(Engine&, const std::shared_ptr<platform::webrtc::RTCMediaStreamTrack>&,
                             const std::vector<std::shared_ptr<platform::webrtc::RTCMediaStream>>& streams) {
    if (streams.empty()) log("Received onTrack with no streams!", LogLevel::warning);
}

void Room::engineDidRemoveTrack(Engine&, const std::shared_ptr<platform::webrtc::RTCMediaStreamTrack>&) {}

void Room::engineDidGenerateStats(Engine&, const std::vector<TrackStats>&, SignalTarget) {}

// --- App state ----------------------------------------------------------------------------------

void Room::appDidEnterBackground() {
    if (!roomOptions().suspendLocalVideoTracksInBackground()) return;
    auto local = localParticipant();
    if (!local) return;
    std::vector<Promise<void>> suspensions;
    for (const auto& publication : local->localVideoTracks()) suspensions.push_back(publication->suspend());
    if (suspensions.empty()) return;
    auto self = shared_from_this();
    all(queue_, std::move(suspensions)).then(queue_, [self] {
        self->log("suspended all video tracks", LogLevel::debug, __FILE__, "appDidEnterBackground");
    });
}

void Room::appWillEnterForeground() {
    auto local = localParticipant();
    if (!local) return;
    std::vector<Promise<void>> resumptions;
    for (const auto& publication : local->localVideoTracks()) resumptions.push_back(publication->resume());
    if (resumptions.empty()) return;
    auto self = shared_from_this();
    all(queue_, std::move(resumptions)).then(queue_, [self] {
        self->log("resumed all video tracks", LogLevel::debug, __FILE__, "appWillEnterForeground");
    });
}

void Room::appWillTerminate() { disconnect(); }

}  // namespace pelorix::sdk
