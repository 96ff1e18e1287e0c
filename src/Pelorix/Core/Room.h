#pragma once
// The public entry object of the room client: host code makes a room, registers observers, connects
// it to a media server with a URL and an access token, reads its state and disconnects it.
//
// The room owns its engine (which holds the room weakly), keeps its own state in a StateSync, turns
// the engine's and the signalling client's events into its state and its observers' events, and
// follows the application's life cycle.
//
// Threads and queues:
// - Properties, observer registration, connect() and disconnect() may be called from any thread.
//   Property reads block briefly on the owning state container; each read is separate.
// - queue() ("PelorixSDK.room") runs every continuation of the room: connect's result, disconnect's
//   start of the clean-up, the clean-up's participant and state steps.
// - Observers are called on the room's notification queue ("pelorix.multicast"), in the order the
//   room raised the events; never inside a state write.
// - Signalling events arrive on the signalling client's notification queue, engine events on the
//   engine's, app-state events on the app-state listener's.
//
// Life: make() gives the room in a shared_ptr. Every registration (engine, signalling client,
// app-state listener) holds the room weakly, and so does every participant, so a room the host
// lets go is released with its connections.

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Pelorix/Core/EngineRoomInterface.h"
#include "Pelorix/Participant/ParticipantRoomInterface.h"
#include "Pelorix/Protocols/AppStateDelegate.h"
#include "Pelorix/Protocols/EngineDelegate.h"
#include "Pelorix/Protocols/RoomDelegate.h"
#include "Pelorix/Protocols/SignalClientDelegate.h"
#include "Pelorix/Support/Loggable.h"
#include "Pelorix/Support/MulticastDelegate.h"
#include "Pelorix/Support/PersistentMap.h"
#include "Pelorix/Support/PromiseHelpers.h"
#include "Pelorix/Support/StateSync.h"
#include "Pelorix/Support/Stopwatch.h"
#include "Pelorix/Types/ConnectionState.h"
#include "Pelorix/Types/DisconnectReason.h"
#include "Pelorix/Types/Options/ConnectOptions.h"
#include "Pelorix/Types/Options/PublishOptions.h"
#include "Pelorix/Types/Options/RoomOptions.h"
#include "Pelorix/Types/SimulateScenario.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/webrtc/RTCAudioDeviceModule.h"

namespace pelorix::sdk {

class Engine;
struct EngineState;
class Participant;
class LocalParticipant;
class LocalTrack;
class LocalTrackPublication;
class RemoteParticipant;

// The observer interfaces of the engine, the signalling client and the app-state listener, and
// the narrow interfaces the engine and the participants see of the room, are inherited privately:
// they are the room's own plumbing. Code inside the library reaches them, and the room's engine
// and state, through RoomInternals (Pelorix/Core/RoomInternals.h).
class Room final : public Loggable,
                   public MulticastDelegateProtocol<RoomDelegate>,
                   private SignalClientDelegate,
                   private EngineDelegate,
                   private AppStateDelegate,
                   private EngineRoomInterface,
                   private ParticipantRoomInterface,
                   public std::enable_shared_from_this<Room> {
    struct Passkey {};

public:
    // The remote participants by participant sid. Copies share their entries (PersistentMap.h): a
    // copy of the room's state, or a read of the property, costs the same in a room of any size,
    // and so does a participant coming or going.
    using RemoteParticipants = PersistentMap<std::string, std::shared_ptr<RemoteParticipant>>;

    // The room's own state. A clean-up puts every field but `options` back to these values.
    struct State {
        RoomOptions options;
        std::optional<std::string> sid;
        std::optional<std::string> name;
        std::optional<std::string> metadata;
        std::optional<std::string> serverVersion;
        std::optional<std::string> serverRegion;
        std::shared_ptr<LocalParticipant> localParticipant;
        RemoteParticipants remoteParticipants;
        std::vector<std::shared_ptr<Participant>> activeSpeakers;
        bool isRecording = false;
        // The sids of remote participants the server has announced as gone, the latest
        // maxDepartedSids of them, each until the server lists it again: a media track of one of
        // them that arrives late does not bring it back as a participant.
        std::deque<std::string> departedSids;
        static constexpr size_t maxDepartedSids = 256;
        // Media tracks that arrived for one of those sids, the latest maxHeldTracks of them, each
        // held until the server lists its participant again (it is attached then) or the sid's
        // record goes.
        struct HeldTrack {
            std::string participantSid;
            std::string trackSid;
            std::shared_ptr<platform::webrtc::RTCMediaStreamTrack> track;
        };
        std::deque<HeldTrack> heldTracks;
        static constexpr size_t maxHeldTracks = 32;

        explicit State(RoomOptions options) : options(std::move(options)) {}

        bool hasDeparted(const std::string& sid) const;
        void noteDeparted(const std::string& sid);
        // Forgets the sid's departure; returns the tracks held for it, in arrival order.
        std::vector<HeldTrack> forgetDeparted(const std::string& sid);
        void holdTrack(HeldTrack held);

        // Inside a write of the room's state: the remote participant under `sid`, unchanged when
        // known (the info is not applied to it), else a new one made from the info (when given) and
        // stored.
        std::shared_ptr<RemoteParticipant> ensureRemoteParticipant(const std::string& sid, const ParticipantInfo* info,
                                                                   const std::shared_ptr<Room>& room);
    };

    // Retries of an arriving remote track whose publication is not known yet.
    static constexpr int trackAttachRetries = 10;
    static constexpr double trackAttachRetryDelay = 0.2;

    static constexpr double transportConnectTimeout = 10.0;

    // Makes the room and its engine and registers the room with the engine, the engine's signalling
    // client and the app-state listener (all weakly). Absent options take the defaults
    // (ConnectOptions(), RoomOptions()). Talks to nothing on the network.
    static std::shared_ptr<Room> make(const std::shared_ptr<RoomDelegateBridged>& delegate = nullptr,
                                      const std::optional<ConnectOptions>& connectOptions = std::nullopt,
                                      const std::optional<RoomOptions>& roomOptions = std::nullopt);
    Room(Passkey, const std::optional<ConnectOptions>& connectOptions, const std::optional<RoomOptions>& roomOptions);
    ~Room() override;

    // --- Read-only properties (each one read of the owning state) -------------------------------
    std::optional<std::string> sid() const;
    std::optional<std::string> name() const;
    std::optional<std::string> metadata() const;
    std::optional<std::string> serverVersion() const;
    std::optional<std::string> serverRegion() const;
    std::shared_ptr<LocalParticipant> localParticipant() const;
    // The map as it is at the call; later changes of the room do not reach it.
    RemoteParticipants remoteParticipants() const;
    std::vector<std::shared_ptr<Participant>> activeSpeakers() const;
    bool isRecording() const;
    std::optional<std::string> url() const;
    // A secret: host code reads it, the room never logs it.
    std::optional<std::string> token() const;
    ConnectionState connectionState() const override;
    ConnectionStateBridged connectionStateBridged() const;
    Stopwatch connectStopwatch() const;
    // "Room(sid: <sid>, name: <name>, serverVersion: <v>, serverRegion: <r>)", "nil" for a missing value.
    std::string description() const;

    // --- Observers (held weakly; adding one twice keeps it once) --------------------------------
    void add(const std::shared_ptr<RoomDelegate>& delegate) override;
    void remove(const std::shared_ptr<RoomDelegate>& delegate) override;
    void removeAllDelegates() override;
    void addBridged(const std::shared_ptr<RoomDelegateBridged>& delegate);
    void removeBridged(const std::shared_ptr<RoomDelegateBridged>& delegate);

    // --- Connect and disconnect -----------------------------------------------------------------

    // Fails with EngineError.state "localParticipant is not nil" while a local participant exists
    // (nothing changes then). Stores different room options, then runs the engine's connect (which
    // cleans up first); resolves with the room once connected, on queue(); fails with the engine's
    // error once the room has cleaned up (no participant is left then, so a connect made as soon as
    // it fails goes through). Made while a disconnect is still under way, it goes on only once that
    // disconnect has cleaned up (the disconnect does not end it), and looks for a local participant
    // only then; a disconnect made meanwhile ends it. The same for a clean-up under way of a session
    // that the server ended or that failed.
    Promise<std::shared_ptr<Room>> connect(const std::string& url, const std::string& token,
                                           const std::optional<ConnectOptions>& connectOptions = std::nullopt,
                                           const std::optional<RoomOptions>& roomOptions = std::nullopt);
    // While connecting, reconnecting or connected: sends the leave request (a failure is only
    // logged), then runs the clean-up with reason user, which closes the data channels and the
    // transports; resolves once the clean-up has finished (a failing step is logged by the
    // clean-up) and never fails. A connect under way is ended at once, whatever step it is at: it
    // fails with EngineError.state "cancelled by a clean-up". That includes a connect that has only
    // just been called and is still disconnected (its own clean-up runs before `connecting`): no
    // leave is sent for it, as nothing of it has reached the server, and it is cleaned up with
    // reason user the same way. Otherwise, while disconnected: sends nothing, and resolves once a
    // clean-up under way (of a session the server ended or that failed) has finished, else at once.
    // While an earlier disconnect is under way, a disconnect resolves only after it, once its
    // clean-up has finished; with no connect made since, it sends nothing and ends nothing itself.
    Promise<void> disconnect();

    // Awaitable forms: `co_await room->connectAwaitable(...)` resumes on queue() with the room or
    // throws the connect error; `co_await room->disconnect()` resumes on the main queue.
    auto connectAwaitable(const std::string& url, const std::string& token,
                          const std::optional<ConnectOptions>& connectOptions = std::nullopt,
                          const std::optional<RoomOptions>& roomOptions = std::nullopt) {
        return connect(url, token, connectOptions, roomOptions).resumeOn(queue_);
    }
    // Bridged forms for host code: the same promises; disconnect's carries a null value.
    Promise<std::shared_ptr<Room>> connectBridged(const std::string& url, const std::string& token,
                                                  const std::optional<ConnectOptions>& connectOptions,
                                                  const std::optional<RoomOptions>& roomOptions) {
        return connect(url, token, connectOptions, roomOptions);
    }
    Promise<std::nullptr_t> disconnectBridged();

    // --- Clean-up and internal operations -------------------------------------------------------

    // The room's whole clean-up (EngineRoomInterface): logs "reason: ", then the engine's share
    // (state reset, signalling client, data channels and transports, serialised with earlier
    // clean-ups), then every participant cleaned up with events and dropped, then the room state
    // reset with its options kept. Fails with the first failing step's error (logged as "Room
    // cleanUp failed with error: ").
    Promise<void> cleanUp(std::optional<DisconnectReason> reason, bool isFullReconnect);

    // Resets the track settings of every remote publication (after a quick reconnect).
    void resetTrackSettings();
    // Waits (10 s) for the primary / publisher transport to report connected; fails with
    // TransportError.timedOut, or with "resetting pending promise" when a clean-up comes first.
    Promise<void> waitForPrimaryTransportConnect();
    Promise<void> waitForPublisherTransportConnect();
    // Forwards a server test scenario.
    Promise<void> sendSimulate(const SimulateScenario& scenario);

    // --- Process-wide audio switches ------------------------------------------------------------
    // Reading it makes the process-wide peer-connection factory when there is none yet.
    static std::shared_ptr<platform::webrtc::RTCAudioDeviceModule> audioDeviceModule();
    // Read once, when the factory is made; later changes do not reach a running factory.
    static bool bypassVoiceProcessing();
    static void setBypassVoiceProcessing(bool value);

private:
    // The library's internal accessor (Pelorix/Core/RoomInternals.h).
    friend struct RoomInternals;

    // The room as one of its private interfaces, sharing the room's ownership.
    template <typename Interface>
    static std::shared_ptr<Interface> as(const std::shared_ptr<Room>& room) {
        return std::shared_ptr<Interface>(room, static_cast<Interface*>(room.get()));
    }

    // --- Fields used by the participants and publications (through RoomInternals) -------------
    MulticastDelegate<RoomDelegateBridged>& delegates() { return delegates_; }
    const std::shared_ptr<platform::dispatch::DispatchQueue>& queue() const { return queue_; }
    const std::shared_ptr<Engine>& engine() const { return engine_; }
    StateSync<State>& state() { return state_; }
    const StateSync<State>& state() const { return state_; }

    // cleanUp() as the engine starts it: also gives the session its state reset started
    // (EngineRoomInterface).
    EngineCleanUp beginCleanUp(std::optional<DisconnectReason> reason, bool isFullReconnect) override;

    // --- EngineRoomInterface and ParticipantRoomInterface ---------------------------------------
    RoomOptions roomOptions() const override;

    // --- ParticipantRoomInterface (each forwards to the engine and its signalling client) -------
    bool isLeaving() const override;
    Promise<void> sendMuteTrack(const std::string& trackSid, bool muted) override;
    Promise<void> sendUpdateSubscription(const std::string& participantSid, const std::string& trackSid,
                                         bool subscribed) override;
    Promise<void> sendUpdateTrackSettings(const std::string& trackSid, const TrackSettings& settings) override;
    Promise<void> sendUpdateVideoLayers(const std::string& trackSid, const std::vector<VideoLayer>& layers) override;
    Promise<void> sendUpdateSubscriptionPermission(
        bool allParticipants, const std::vector<std::shared_ptr<ParticipantTrackPermission>>& trackPermissions) override;
    Promise<void> sendData(const UserPacket& packet, Reliability reliability) override;

    // --- EngineRoomInterface --------------------------------------------------------------------
    std::optional<std::vector<TrackPublishedResponse>> localPublishedTracksInfo() const override;
    std::vector<RemotePublicationInfo> remotePublications() const override;

    // --- SignalClientDelegate (the room's share) ------------------------------------------------
    using SignalClientDelegate::signalClient;
    bool signalClient(SignalClient&, const JoinResponse& joinResponse) override;
    bool signalClient(SignalClient&, const pelorix::Room& room) override;
    bool signalClient(SignalClient&, const TrackUnpublishedResponse& response) override;
    bool signalClient(SignalClient&, const std::vector<ParticipantInfo>& participants) override;
    bool signalClient(SignalClient&, const std::vector<SpeakerInfo>& speakers) override;
    bool signalClient(SignalClient&, const std::vector<ConnectionQualityInfo>& qualities) override;
    bool signalClientDidUpdateRemoteMute(SignalClient&, const std::string& trackSid, bool muted) override;
    bool signalClient(SignalClient&, const std::vector<StreamStateInfo>& states) override;
    bool signalClient(SignalClient&, const std::string& trackSid,
                      const std::vector<SubscribedQuality>& qualities) override;
    bool signalClient(SignalClient&, const SubscriptionPermissionUpdate& update) override;
    bool signalClientDidReceiveLeave(SignalClient&, bool canReconnect, pelorix::DisconnectReason reason) override;

    // --- EngineDelegate -------------------------------------------------------------------------
    void engineDidMutate(Engine&, const EngineState& newState, const EngineState& oldState) override;
    void engineDidUpdateSpeakers(Engine&, const std::vector<SpeakerInfo>& speakers) override;
    void engineDidAddTrack(Engine&, const std::shared_ptr<platform::webrtc::RTCMediaStreamTrack>& track,
                           const std::vector<std::shared_ptr<platform::webrtc::RTCMediaStream>>& streams) override;
    void engineDidRemoveTrack(Engine&, const std::shared_ptr<platform::webrtc::RTCMediaStreamTrack>& track) override;
    void engineDidReceive(Engine&, const UserPacket& userPacket) override;
    void engineDidGenerateStats(Engine&, const std::vector<TrackStats>& stats, SignalTarget target) override;

    // --- AppStateDelegate -----------------------------------------------------------------------
    void appDidEnterBackground() override;
    void appWillEnterForeground() override;
    void appWillTerminate() override;

    void registerEverywhere(const std::shared_ptr<RoomDelegateBridged>& delegate);
    void onStateMutate(const State& newState, const State& oldState);
    // Whether the engine is connected now (read at the moment an event arises).
    bool engineIsConnected() const;

    // Cleans up and drops the participants the room holds now. Each participant is cleaned up (and
    // its leave told) once, however such calls overlap: one whose clean-up an earlier call has
    // begun is waited for, not cleaned up again. For a full reconnect, the local participant's
    // publications are noted first, to be published again once the room has joined anew.
    Promise<void> cleanUpParticipants(bool notify, bool fullReconnect = false);
    // A local track published (or on its way) before a full reconnect, published again after it.
    // Its mute state is the track's own, so a mute or unmute made meanwhile holds; the fields
    // below are guarded by republishMutex_.
    struct Republication {
        std::shared_ptr<LocalTrack> track;
        std::optional<PublishOptions> options;
        // Muted by the application's move to the background: unmuted on its return.
        bool suspended = false;
        // The user unpublished it meanwhile: once its publish again ends, it is taken off.
        bool dropped = false;
        // Settles as the publish again ends: with the publication, or failed when the track is not
        // published (left, unpublished meanwhile). The publishes the user made of the track on a
        // local participant the full reconnect replaced follow it.
        Promise<std::shared_ptr<LocalTrackPublication>> done;
    };
    // Ends the local participant's publishing and notes what it publishes and what it was
    // publishing (and what is still being published again after an earlier full reconnect) for
    // the next successful full reconnect.
    void noteRepublications(const std::shared_ptr<LocalParticipant>& local);
    // The full reconnect succeeded: the new local participant publishes the noted tracks again,
    // with their options, each then muted and suspended as the user last asked.
    void republishAfterFullReconnect();
    // Publishes again an entry that republishAfterFullReconnect listed among the publishes under way.
    void republish(const std::shared_ptr<LocalParticipant>& local, const std::shared_ptr<Republication>& entry);
    // The noted tracks and those being published again, under republishMutex_.
    std::vector<std::shared_ptr<Republication>> plannedRepublications() const REQUIRES(republishMutex_);
    // ParticipantRoomInterface: the user's unpublish and source switches reach the noted tracks.
    void dropRepublication(const std::shared_ptr<LocalTrack>& track) override;
    bool switchRepublication(Track::Source source, bool enabled) override;
    // A publish of `track` made on (or cut off at) a local participant that a full reconnect
    // replaces: it follows the track's publish again when one is planned or under way (undoing the
    // user's unpublish of it when `plan` says the user asked now); else, with `plan`, it is planned
    // while the full reconnect runs, or made on the room's current local participant. Fails with
    // "the room was left while publishing" when none of these holds.
    Promise<std::shared_ptr<LocalTrackPublication>> carryOverPublish(const std::shared_ptr<LocalTrack>& track,
                                                                   const std::optional<PublishOptions>& options,
                                                                   bool plan);
    // The user publishes `track` on the current local participant: a publish again of it that the
    // user's earlier unpublish marked to be taken off keeps it.
    void keepRepublication(const std::shared_ptr<LocalTrack>& track);
    // Settles the noted tracks' promises as failed and forgets them (the room is left for good).
    void abandonRepublications(const std::string& reason) REQUIRES(republishMutex_);
    // Raises each participant's join, unless its clean-up has begun or it is no longer the room's;
    // a join waits for the leave under way of an earlier participant of the same identity.
    void announceJoins(const std::vector<std::shared_ptr<RemoteParticipant>>& joined);
    void raiseJoin(const std::shared_ptr<RemoteParticipant>& participant);
    // Whether a participant new to the room is announced now: while connected and while
    // reconnecting (a quick resume hears of those who came meanwhile; a full reconnect's clean-up
    // has told the leaves of everyone it had). A first connect builds its participants silently.
    bool announcesJoins() const;
    // One attempt to attach an arriving remote track; a missing publication is retried later on
    // the main queue while retries remain and the room has not cleaned up since.
    void attachRemoteTrack(const std::shared_ptr<RemoteParticipant>& participant,
                           const std::shared_ptr<platform::webrtc::RTCMediaStreamTrack>& track,
                           const std::string& trackSid, int retriesLeft, uint64_t generation);
    // Attaches the tracks held for participants the server lists again.
    void attachHeldTracks(
        const std::vector<std::pair<std::shared_ptr<RemoteParticipant>, std::vector<State::HeldTrack>>>& held);
    // Removes the participant and cleans it up; with `announce` false no event is raised for it (its
    // publications' nor its leave).
    Promise<void> onParticipantDisconnect(const std::string& sid, bool announce = true);
    // Friends of the tests (tests/Pelorix/Core) reach the private steps through this.
    friend struct RoomTestAccess;

    MulticastDelegate<RoomDelegateBridged> delegates_;
    std::shared_ptr<platform::dispatch::DispatchQueue> queue_;
    std::shared_ptr<Engine> engine_;
    StateSync<State> state_;
    // Counts the room's participant clean-ups; a pending attach retry of an earlier count gives up.
    std::atomic<uint64_t> participantsGeneration_{0};
    // The participants whose clean-up has begun, until they are dropped from the state (or their
    // clean-up failed): the state is read and these are looked up under the same lock.
    platform::Mutex participantCleanUpsMutex_;
    std::map<std::shared_ptr<Participant>, Promise<void>> participantCleanUps_ GUARDED_BY(participantCleanUpsMutex_);
    // The remote participants the server announced as gone whose clean-up (ending in their leave)
    // is under way, under the same lock.
    std::map<std::shared_ptr<RemoteParticipant>, Promise<void>> departures_ GUARDED_BY(participantCleanUpsMutex_);
    // The local tracks to publish again after the full reconnect under way, and those being
    // published again after the last one (until their publish has settled).
    mutable platform::Mutex republishMutex_;
    std::vector<std::shared_ptr<Republication>> republications_ GUARDED_BY(republishMutex_);
    std::vector<std::shared_ptr<Republication>> republishing_ GUARDED_BY(republishMutex_);
    // From the start of a full reconnect's clean-up until its publish again begins (or the room is
    // left): a publish on the replaced local participant is planned with the noted tracks.
    bool carryingOver_ GUARDED_BY(republishMutex_) = false;
    // The local participants full reconnects replaced since the room last ended a session: their
    // publishes and switches are carried into the next participant until then.
    std::vector<std::weak_ptr<LocalParticipant>> replaced_ GUARDED_BY(republishMutex_);
    // The last disconnect that had something to end; held while one begins.
    platform::Mutex disconnectMutex_;
    Promise<void> lastDisconnect_ GUARDED_BY(disconnectMutex_) = Promise<void>::fulfilled();
};

}  // namespace pelorix::sdk
