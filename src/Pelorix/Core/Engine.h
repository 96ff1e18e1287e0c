#pragma once
// The session engine of one room connection: it owns the signalling client and the two data-channel
// pairs for its whole life, and the publisher and subscriber transports from the join response until
// the next clean-up. It runs the connect sequence, answers the server's offers and trickles
// candidates, carries user data, reconnects after network trouble (quick and full attempts) and
// tells its observers (the room, through EngineDelegate) about every state write.
//
// Threads and queues:
// - queue() ("PelorixSDK.engine") runs every promise step of the engine: connect and reconnect
//   chains, the waits on the completers, cleanUpRTC(), publisherShouldNegotiate(), the data send.
// - "PelorixSDK.engine.pendingBlocks" runs the deferred blocks of execute().
// - Observers hear every event on the engine's notification queue ("pelorix.multicast"), in order.
// - state() is a StateSync: reads synchronous, writes exclusive; the change callback runs inside the
//   write and hands its work on asynchronously.
//
// Life: make() gives the engine in a shared_ptr (the signalling client, the transports and the
// connectivity listener hold it weakly). The room sets itself with setRoom() (held weakly) and
// registers as an observer with add().
//
// Clean-ups are serialised: Engine::cleanUp() resets the engine state and the signalling client at
// once, but its transport clean-up and the room's steps run only after every earlier clean-up has
// finished, so a late clean-up step never drops the transports or participants of a session that
// connected after it. A connect or reconnect that a clean-up has overtaken (a user disconnect during
// it, or a new connect) does not clean up again when it then fails: the reason stays the one of the
// clean-up that ended it (for a user disconnect: user). A reconnect attempt that falls due after the
// engine left `reconnecting` does not run.
//
// The access token is a secret: State::description() and every log line of the engine leave it out.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Pelorix/Core/DataChannelPair.h"
#include "Pelorix/Core/EngineRoomInterface.h"
#include "Pelorix/Core/SignalClient.h"
#include "Pelorix/Core/Transport.h"
#include "Pelorix/Protocols/ConnectivityListenerDelegate.h"
#include "Pelorix/Protocols/SignalClientDelegate.h"
#include "Pelorix/Protocols/TransportDelegate.h"
#include "Pelorix/Protos/pelorix_models.pb.h"
#include "Pelorix/Protos/pelorix_rtc.pb.h"
#include "Pelorix/Support/Completer.h"
#include "Pelorix/Support/MulticastDelegate.h"
#include "Pelorix/Support/PromiseHelpers.h"
#include "Pelorix/Support/StateSync.h"
#include "Pelorix/Support/Stopwatch.h"
#include "Pelorix/Types/ConnectionState.h"
#include "Pelorix/Types/DisconnectReason.h"
#include "Pelorix/Types/Options/ConnectOptions.h"
#include "Pelorix/Types/ReconnectMode.h"
#include "Pelorix/Types/Reliability.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/webrtc/RTCDataChannelConfiguration.h"
#include "platform/webrtc/RTCMediaSource.h"
#include "platform/webrtc/RTCMediaStreamTrack.h"
#include "platform/webrtc/RTCVideoCapturer.h"

namespace pelorix::sdk {

class ConnectivityListener;
class EngineDelegate;

// The engine's connection facts. A value: observers get whole copies.
struct EngineState {
    ConnectOptions connectOptions;
    // Stored when a connect sequence completes.
    std::optional<std::string> url;
    // Stored with the url; replaced when the server refreshes it. A secret: never logged.
    std::optional<std::string> token;
    // The mode the next reconnect attempt prefers (full when the server's leave allows a reconnect).
    std::optional<ReconnectMode> nextPreferredReconnectMode;
    // The mode of the reconnect attempt under way, or of the last one.
    std::optional<ReconnectMode> reconnectMode;
    // The reason of a leave that allowed a reconnect and came while a reconnect attempt ran (cleared
    // as each attempt begins): a rejoin that the server ended so is tried again within the
    // reconnect's attempts, and a reconnect that gives up after it names it.
    std::optional<pelorix::DisconnectReason> serverLeaveDuringAttempt;
    // Set once the signalling socket of a rejoin under way has opened (cleared as each reconnect
    // attempt begins): a rejoin that fails without it (the server gone, or refusing the connection)
    // is tried again until the reconnect's time budget is spent.
    bool serverReachedDuringAttempt = false;
    ConnectionState connectionState = ConnectionState::disconnected();
    Stopwatch connectStopwatch{"connect"};
    // True once the publisher was asked to negotiate.
    bool hasPublished = false;
    // Set when the user's disconnect begins (before its leave is sent): the server closing the
    // socket in answer to the leave, or a transport closing, starts no reconnect. The clean-up's
    // fresh state clears it.
    bool leaving = false;
    // The error of a server offer the subscriber refused (see Engine::maxRemoteMediaSections) while
    // the subscriber is primary: the connect under way fails with it instead of waiting for a
    // transport that cannot connect. The clean-up's fresh state clears it.
    std::exception_ptr refusedOffer;
    // Hold a value while the primary transport / the publisher last reported connected.
    Completer<void> primaryTransportConnectedCompleter;
    Completer<void> publisherTransportConnectedCompleter;

    // Every field except the token, whose presence alone is shown ("token: <redacted>" or "nil").
    std::string description() const;
};

class Engine final : public MulticastDelegate<EngineDelegate>,
                     public SignalClientDelegate,
                     public TransportDelegate,
                     public ConnectivityListenerDelegate,
                     public std::enable_shared_from_this<Engine> {
    struct Passkey {};

public:
    using State = EngineState;

    // A condition of execute(): the new state, and the old one (null when there is none).
    using Condition = std::function<bool(const State& newState, const State* oldState)>;

    static constexpr double joinResponseTimeout = 7.0;
    static constexpr double primaryTransportConnectTimeout = 10.0;
    static constexpr double publisherTransportConnectTimeout = 10.0;
    static constexpr double sendDataPublisherTimeout = 10.0;
    static constexpr double ensurePublisherConnectedTimeout = 7.0;
    // The most media sections a server's offer to the subscriber may have; a larger offer is
    // refused before it reaches libwebrtc. libwebrtc applies a remote description in one piece on
    // its signalling thread, in a time that grows with the square of its media sections (300 take
    // about 1 s, 600 about 3.5 s, 2,000 nearly a minute), and everything else of both peer
    // connections, their close among them, waits behind it. A subscriber has one section per track
    // it receives, and no room a client can render comes near this limit; an offer beyond it
    // could not be applied within the connect's limits.
    static constexpr size_t maxRemoteMediaSections = 500;
    static constexpr int reconnectFurtherAttempts = 3;
    static constexpr double reconnectRetryDelay = 2.0;
    // How long a reconnect goes on trying, whichever way the server is gone. A rejoin that cannot
    // reach the server (refused at once, or its socket not opened) is made again every
    // reconnectRetryDelay while its next start is no later than this long after the loss: a silent
    // server takes each attempt its open time-out (10 s), so the three quick attempts and their
    // pauses take about this long before the one rejoin.
    static constexpr double reconnectTimeBudget = 36.0;

    // Creates the engine and registers it with its signalling client and with `connectivityListener`
    // (ConnectivityListener::shared() when none is given). Talks to nothing on the network.
    static std::shared_ptr<Engine> make(const ConnectOptions& connectOptions = ConnectOptions(),
                                        ConnectivityListener* connectivityListener = nullptr);
    Engine(Passkey, const ConnectOptions& connectOptions);
    ~Engine() override;

    // --- Fields ---------------------------------------------------------------------------------
    const std::shared_ptr<platform::dispatch::DispatchQueue>& queue() const { return queue_; }
    StateSync<State>& state() { return state_; }
    const StateSync<State>& state() const { return state_; }
    const std::shared_ptr<SignalClient>& signalClient() const { return signalClient_; }
    std::shared_ptr<Transport> publisher() const;
    std::shared_ptr<Transport> subscriber() const;
    bool subscriberPrimary() const;
    std::shared_ptr<EngineRoomInterface> room() const;
    void setRoom(std::weak_ptr<EngineRoomInterface> room);
    const std::shared_ptr<DataChannelPair>& subscriberDC() const { return subscriberDC_; }
    const std::shared_ptr<DataChannelPair>& publisherDC() const { return publisherDC_; }
    const std::shared_ptr<platform::dispatch::DispatchQueue>& blockProcessQueue() const { return blockProcessQueue_; }

    // --- Operations -----------------------------------------------------------------------------

    // Stores the options when given and different, cleans the room up (no reason), sets connecting,
    // runs the connect sequence (signalling, join response within 7 s, transports, held responses,
    // primary transport connected within 10 s), then stores url and token (a token the server
    // refreshed meanwhile is kept instead) and sets connected. On a failure the room is cleaned up
    // with networkError(error) and the promise fails with the error once that clean-up has finished
    // (room steps included), so a connect made when it fails finds the room empty.
    // A connect that a later clean-up or the user's disconnect has ended does not clean up again and
    // fails with EngineError.state "cancelled by a clean-up", whatever step it was at (once every
    // clean-up begun by then has finished), or, when a server's leave ended it, with
    // SignalClientError.close "the server asked to leave, reason: <reason>"; one ended
    // before its signalling socket opened never opens it (the session is checked under the lock the
    // signalling client's clean-up takes), so nothing it opened outlives that clean-up. Fails with
    // EngineError.state "Room is nil" when no room is set.
    // `after`: the caller's last disconnect, while it still cleans up. The connect counts as
    // begun at once (a disconnect made from now on ends it) but begins its own clean-up, and with
    // it the new session, only once `after` has settled: that disconnect's clean-up does not end it.
    // `beforeItsCleanUp`, when given, runs once `after` has settled, just before the connect's own
    // clean-up (unless a disconnect has ended the connect by then); when it throws, the connect
    // changes nothing more and fails with what it threw.
    Promise<void> connect(const std::string& url, const std::string& token,
                          const std::optional<ConnectOptions>& connectOptions = std::nullopt,
                          const Promise<void>& after = Promise<void>::fulfilled(),
                          std::function<void()> beforeItsCleanUp = nullptr);

    // The engine's share of the room's clean-up, called by the room's cleanUp():
    // 1. at once: both completers reset (pending waits fail with "resetting pending promise"), the
    //    state replaced (a normal clean-up: connectOptions kept, url/token/modes cleared,
    //    disconnected(reason); a full-reconnect clean-up: also url, token, modes and the connection
    //    state kept; both: new stopwatch, hasPublished false, empty completers); then the signalling
    //    client is cleaned up with the reason;
    // 2. once every earlier clean-up has finished: cleanUpRTC(); then every event of the signalling
    //    client and of the engine queued so far has reached the observers (the room's handling of
    //    what arrived for the session ends here, before its participants are dropped); then
    //    `roomSteps` (the room's participant clean-up and state reset) when given.
    // Fulfilled when step 2 has finished; fails with the first failing step's error.
    // The user's disconnect begins: nothing starts a reconnect from now until the clean-up, and the
    // connect or reconnect under way no longer owns the engine (its next step fails with the
    // engine's cancellation error, EngineError.state "cancelled by a clean-up", and it does not
    // clean up itself: the disconnect's clean-up follows). Every connect begun so far that has not
    // yet begun its own clean-up is cancelled: it runs no clean-up at all (it would come after the
    // disconnect's and hand the engine back to it, or end a connect begun after the disconnect) and
    // fails as cancelled. A connect begun later is not.
    void beginLeaving();
    // True from the start of a connect() until it has ended (or a clean-up has taken the engine from
    // it, or a disconnect has cancelled it before its clean-up). Its first steps (up to the clean-up
    // that comes before `connecting`) leave the connection state disconnected, so this is how a
    // disconnect finds a connect that has just been started.
    bool connectUnderWay() const;
    // True when a connect has begun since the last beginLeaving() (or ever, before the first).
    bool connectBegunSinceLeaving() const;
    // From the start of the user's disconnect until the next connect (the clean-up ends in
    // disconnected(user)): new signalling work, such as a mute signal or an answer, would only meet
    // a closing or closed socket, so it is skipped.
    bool isLeaving() const;
    // Settles (never fails) once every clean-up begun so far has finished, whoever began it: the
    // user's disconnect, a server's leave, a failed connect or a lost session. Already fulfilled
    // when none is under way.
    Promise<void> settledCleanUps();
    // beginCleanUp() also gives the session the state reset started; cleanUp() gives only the promise.
    EngineCleanUp beginCleanUp(const std::optional<DisconnectReason>& reason, bool isFullReconnect,
                               std::function<Promise<void>()> roomSteps = nullptr);
    Promise<void> cleanUp(const std::optional<DisconnectReason>& reason, bool isFullReconnect,
                          std::function<Promise<void>()> roomSteps = nullptr);

    // Closes both data-channel pairs, then both transports, drops the transports and sets
    // hasPublished false. Leaves the connection state, url, token and signalling client alone.
    Promise<void> cleanUpRTC();

    // Marks that something was published (hasPublished true) and asks the publisher for a debounced
    // offer. Fails with EngineError.state "self or publisher is nil" without a publisher.
    Promise<void> publisherShouldNegotiate();

    // Sends a user packet on the publisher's data channels once the publisher can carry data
    // (subscriber primary: negotiates the publisher when needed and waits for it and its channels,
    // bounded by 7 s -> InternalError.state "ensurePublisherConnected() did not complete").
    Promise<void> send(const pelorix::UserPacket& userPacket, Reliability reliability);

    // Starts a reconnect (only while connected, with url, token and both transports present): at most
    // 4 attempts, the first at once, each further one 2.0 s after a failure; quick unless a full one
    // was asked for or the previous reconnect ended full; the fourth is always full and a failed full
    // attempt ends the reconnect; when it fails the room is cleaned up with a network error.
    Promise<void> startReconnect();

    // Builds the sync-state message from the subscriber's descriptions, the room's remote
    // publications, its local participant's published tracks and the publisher pair's channels, and
    // sends it. Fulfilled at once (nothing sent) without a room, a subscriber or a subscriber's local
    // description.
    Promise<void> sendSyncState();

    // Runs `block` at once (on the caller's thread) when `when` holds for the current state;
    // otherwise keeps it until a later state write makes `when` hold (it runs then, on the
    // pending-blocks queue) or `removeWhen` hold (it is dropped). Not from inside a state write.
    void execute(Condition when, Condition removeWhen, std::function<void()> block);

    // --- Process-wide WebRTC helpers (forwarded to WebRTCFactory) -------------------------------
    static bool bypassVoiceProcessing();
    static void setBypassVoiceProcessing(bool value);
    static std::shared_ptr<platform::webrtc::RTCAudioSource> createAudioSource(
        const std::optional<platform::webrtc::RTCMediaConstraints>& constraints);
    static std::shared_ptr<platform::webrtc::RTCAudioTrack> createAudioTrack(
        const std::shared_ptr<platform::webrtc::RTCAudioSource>& source);
    static std::shared_ptr<platform::webrtc::RTCVideoSource> createVideoSource(bool forScreenShare);
    static std::shared_ptr<platform::webrtc::RTCVideoTrack> createVideoTrack(
        const std::shared_ptr<platform::webrtc::RTCVideoSource>& source);
    static std::shared_ptr<platform::webrtc::RTCVideoCapturer> createVideoCapturer();
    static platform::webrtc::RTCDataChannelConfiguration createDataChannelConfiguration(bool ordered,
                                                                                       int32_t maxRetransmits);

    // --- SignalClientDelegate -------------------------------------------------------------------
    using SignalClientDelegate::signalClient;
    bool signalClient(SignalClient& client, const SignalClient::State& newState,
                      const SignalClient::State& oldState) override;
    bool signalClientDidReceiveAnswer(SignalClient& client, const platform::webrtc::RTCSessionDescription& answer) override;
    bool signalClientDidReceiveOffer(SignalClient& client, const platform::webrtc::RTCSessionDescription& offer) override;
    // Refuses a server offer of `sections` media sections (more than maxRemoteMediaSections).
    void refuseOffer(size_t sections);
    bool signalClient(SignalClient& client, const platform::webrtc::RTCIceCandidate& candidate,
                      pelorix::SignalTarget target) override;
    bool signalClientDidUpdateToken(SignalClient& client, const std::string& token) override;

    // --- TransportDelegate ----------------------------------------------------------------------
    void transportDidUpdate(Transport& transport, platform::webrtc::RTCPeerConnectionState state) override;
    void transportDidGenerate(Transport& transport, const platform::webrtc::RTCIceCandidate& candidate) override;
    void transportDidOpen(Transport& transport, const std::shared_ptr<platform::webrtc::RTCDataChannel>& dataChannel) override;
    void transportDidAdd(Transport& transport, const std::shared_ptr<platform::webrtc::RTCMediaStreamTrack>& track,
                         const std::vector<std::shared_ptr<platform::webrtc::RTCMediaStream>>& streams) override;
    void transportDidRemove(Transport& transport, const std::shared_ptr<platform::webrtc::RTCMediaStreamTrack>& track) override;
    void transportShouldNegotiate(Transport& transport) override;
    void transportDidGenerateStats(Transport& transport, const std::vector<TrackStats>& stats,
                                   pelorix::SignalTarget target) override;

    // --- ConnectivityListenerDelegate -----------------------------------------------------------
    void connectivityListener(ConnectivityListener& listener, bool hasConnectivity) override;
    void connectivityListenerDidSwitch(ConnectivityListener& listener, const platform::network::NWPath& path) override;

private:
    struct ConditionalExecutionEntry {
        Condition executeCondition;
        Condition removeCondition;
        std::function<void()> block;
    };

    void onStateMutate(const State& newState, const State& oldState);
    void processPendingBlocks(const State& newState, const State& oldState);
    void onDataPacket(const pelorix::DataPacket& packet);

    // One reconnect: the session it belongs to, the url and token kept for quick attempts, the
    // further attempts left and the promise the attempts settle.
    struct ReconnectLoop {
        uint64_t session = 0;
        std::string url;
        std::string token;
        int furtherAttempts = 0;
        double startedAt = 0;  // platform::dispatch::Clock::now() at the loss
        bool firstAttempt = true;
        ReconnectMode firstMode = ReconnectMode::quick;  // chosen by the write that began the reconnect
        Promise<void> result;
    };

    // The connect numbered `number`, from its own clean-up on.
    Promise<void> startConnect(const std::string& url, const std::string& token, uint64_t number,
                               const std::function<void()>& beforeItsCleanUp);
    // Settles once the signalling client's notifications queued so far, and then the engine's, have
    // reached their observers.
    Promise<void> eventsQueuedSoFarHandled();
    // Ends a connect of `session` that failed with `error`: cleans up when it still owns the engine,
    // and settles (rejected) once the clean-up it waits for has finished.
    Promise<void> failConnect(uint64_t session, std::exception_ptr error);
    Promise<void> fullConnectSequence(const std::string& url, const std::string& token, uint64_t session);
    Promise<void> configureTransports(const pelorix::JoinResponse& joinResponse, uint64_t session);
    Promise<void> ensurePublisherConnected();

    static void runReconnectAttempt(std::weak_ptr<Engine> weak, std::shared_ptr<ReconnectLoop> loop);
    static void afterFailedReconnectAttempt(std::weak_ptr<Engine> weak, std::shared_ptr<ReconnectLoop> loop,
                                            std::exception_ptr error);
    Promise<void> reconnectAttempt(const ReconnectLoop& loop);
    bool reconnectRetryCheck(const ReconnectLoop& loop, int triesLeft);
    // True (and logged) when the failed attempt was a rejoin that reached no server and another can
    // start within the time budget.
    bool rejoinUnreachedWithinBudget(const ReconnectLoop& loop);
    Promise<void> quickReconnectSequence(uint64_t session, const std::string& url, const std::string& token);
    Promise<void> fullReconnectSequence(uint64_t session);
    // Throw EngineError.state when a clean-up has taken the engine from the connect or reconnect of
    // `session` (or, for ensureReconnecting, the engine left `reconnecting`).
    void ensureSession(uint64_t session) const;
    void ensureReconnecting(uint64_t session) const;

    std::shared_ptr<platform::dispatch::DispatchQueue> queue_;
    StateSync<State> state_;
    std::shared_ptr<SignalClient> signalClient_;

    mutable platform::Mutex fieldsMutex_;  // guards the four fields below
    std::shared_ptr<Transport> publisher_ GUARDED_BY(fieldsMutex_);
    std::shared_ptr<Transport> subscriber_ GUARDED_BY(fieldsMutex_);
    std::weak_ptr<EngineRoomInterface> room_ GUARDED_BY(fieldsMutex_);
    bool subscriberPrimary_ GUARDED_BY(fieldsMutex_) = false;

    std::shared_ptr<DataChannelPair> subscriberDC_;
    std::shared_ptr<DataChannelPair> publisherDC_;

    std::shared_ptr<platform::dispatch::DispatchQueue> blockProcessQueue_;
    std::vector<ConditionalExecutionEntry> queuedBlocks_;  // only on blockProcessQueue_

    // Bumped by every clean-up that is not part of a full reconnect: a connect or reconnect that
    // started in an earlier session no longer owns the engine.
    std::atomic<uint64_t> session_{0};
    // The connects and the disconnects that cancel them while they start. Each connect has a number;
    // the user's disconnect cancels every connect numbered up to the last one begun. A connect looks
    // for its cancel and begins its clean-up in one step under connectMutex_, so a disconnect comes
    // either before that clean-up (which the connect then skips) or after it has begun (and ends
    // the session it started).
    mutable platform::Mutex connectMutex_;
    uint64_t connectsBegun_ GUARDED_BY(connectMutex_) = 0;
    uint64_t cancelledThrough_ GUARDED_BY(connectMutex_) = 0;
    // The numbers of the connects that have not yet begun their clean-up.
    std::set<uint64_t> connectsStarting_ GUARDED_BY(connectMutex_);
    // The session of the connect under way once its clean-up has begun (kNoConnect when none).
    static constexpr uint64_t kNoConnect = 0;
    std::atomic<uint64_t> connectSession_{kNoConnect};
    // Runs in connect() once it is marked starting, before its clean-up; set only by tests
    // (RoomInternals), before the room connects.
    std::function<void()> beforeConnectCleansUp_;
    // Runs in each connect sequence on the engine's queue, just before the signalling client opens
    // its socket; set only by tests (RoomInternals), before the room connects.
    std::function<void()> beforeSignalConnects_;
    friend struct RoomInternals;

    // The server's offers are answered one at a time, in the order they came: an answer made while
    // another offer was applied would find the subscriber in the wrong state. An offer that a newer
    // one has followed before its turn is not answered (the newer one's answer stands for both).
    platform::Mutex answerMutex_;
    Promise<void> lastAnswer_ GUARDED_BY(answerMutex_) = Promise<void>::fulfilled();
    uint64_t offersReceived_ GUARDED_BY(answerMutex_) = 0;
    bool isLatestOffer(uint64_t number);

    platform::Mutex cleanUpMutex_;
    Promise<void> lastCleanUp_ GUARDED_BY(cleanUpMutex_) = Promise<void>::fulfilled();
    // The last session that a server's leave ended (a clean-up with a reason of the server's), with
    // that reason: a connect of that session fails with it.
    std::optional<std::pair<uint64_t, DisconnectReason>> endedByServer_ GUARDED_BY(cleanUpMutex_);
};

}  // namespace pelorix::sdk

#include "Pelorix/Protocols/EngineDelegate.h"
