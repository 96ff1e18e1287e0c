#pragma once
// The signalling client: one WebSocket per connect to the media server's signalling endpoint, the
// held-back join, the dispatch of every response to the observers (SignalClientDelegate), the
// request path with its reconnect queue, the add-track exchange and the keep-alive pings.
//
// Threads and queues:
// - connect(), cleanUp(), the request builders and resumeResponseQueue() may be called from any
//   thread.
// - "PelorixSDK.signalClient" (queue()): continuations of connect/validate, both ping timers, the
//   dispatch of held-back responses, the add-track waits.
// - "PelorixSDK.signalClient.requestQueue": every send decision and the reconnect request queue.
// - "PelorixSDK.signalClient.responseQueue": every received response passes its gate there.
// - Observers hear every event on the client's notification queue ("pelorix.multicast").
//
// Each connect attempt is numbered; a socket, a continuation or a timer of an attempt that a later
// connect or a clean-up has ended can no longer change the client's state. The client marks itself
// connected when the socket opens, before the socket reads its first frame, so a join response
// sent right after the upgrade is never dropped as "Not connected".
//
// The end of an open socket takes effect in arrival order: every response the socket received
// before it closed is handled first (the client stays connected until then), including responses
// held behind the gate, which the close then waits for (resumeResponseQueue() or a clean-up, at
// most heldCloseLimit, then they are handled without it). So a
// server that sends a leave and closes at once is always heard: the leave's event reaches the
// observers before the disconnected state.
//
// Nothing secret is logged: neither the access token, nor a URL that carries it, nor a refreshed
// token (responses are logged in their redacting text form).

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Pelorix/Support/Utils.h"
#include "Pelorix/Types/Options/ConnectOptions.h"
#include "Pelorix/Protos/MessageText.h"
#include "Pelorix/Protos/pelorix_models.pb.h"
#include "Pelorix/Protos/pelorix_rtc.pb.h"
#include "Pelorix/Support/Completer.h"
#include "Pelorix/Support/DispatchQueueTimer.h"
#include "Pelorix/Support/MulticastDelegate.h"
#include "Pelorix/Support/PromiseHelpers.h"
#include "Pelorix/Support/StateSync.h"
#include "Pelorix/Support/WebSocket.h"
#include "Pelorix/Types/ConnectionState.h"
#include "Pelorix/Types/DisconnectReason.h"
#include "Pelorix/Types/ParticipantTrackPermission.h"
#include "Pelorix/Types/ReconnectMode.h"
#include "Pelorix/Types/SimulateScenario.h"
#include "Pelorix/Types/TrackSettings.h"
#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/webrtc/RTCIceCandidate.h"
#include "platform/webrtc/RTCSessionDescription.h"

namespace pelorix::sdk {

// Completer log lines show the redacting text forms of schema messages.
template <>
struct CompleterValueText<JoinResponse> {
    static std::string text(const JoinResponse& v) { return pelorix::textForm(v); }
};
template <>
struct CompleterValueText<TrackInfo> {
    static std::string text(const TrackInfo& v) { return pelorix::description(v); }
};

class SignalClientDelegate;

// The observable state; every write raises SignalClientDelegate's state event.
struct SignalClientState {
    std::optional<ReconnectMode> reconnectMode;
    ConnectionState connectionState = ConnectionState::disconnected();
    Completer<JoinResponse> joinResponseCompleter;
    std::map<std::string, Completer<TrackInfo>> completersForAddTrack;
    // The error the last connection ended with (its close, a frame it refused, its loss), kept while
    // the client is disconnected after it; none after any other clean-up.
    std::exception_ptr endError;
};

// Whether a request may wait in the reconnect queue (decided by its oneof member alone).
bool canEnqueue(const SignalRequest& request);

class SignalClient final : public MulticastDelegate<SignalClientDelegate>,
                           public std::enable_shared_from_this<SignalClient> {
    struct Passkey {};

public:
    using State = SignalClientState;

    // The response gate.
    enum class QueueState { resumed = 0, suspended = 1 };

    template <class R>
    struct AddTrackResult {
        R result;
        TrackInfo trackInfo;
    };

    static constexpr double addTrackTimeout = 10.0;
    // How long the close of a socket waits, at most, for the gate to open on the responses held
    // behind it; then they are handled all the same, and the close follows.
    static constexpr double heldCloseLimit = 5.0;
    // A socket reads no faster than its responses are handled: a frame counts from its read until
    // the observers have heard it (or it was dropped), and while this many frames, or this many
    // bytes of them, count, the socket reads its next frame only once one of them is done. So a
    // server that sends faster than the client handles fills its own socket, not the client's
    // memory; what waits in the client, and so what a disconnect waits behind, stays this small.
    static constexpr size_t maxResponsesInFlight = 128;
    static constexpr size_t maxResponseBytesInFlight = WebSocket::maxMessageBytes;

    static std::shared_ptr<SignalClient> make();
    explicit SignalClient(Passkey);
    ~SignalClient() override;

    ConnectionState connectionState() const;
    // Whether the ping time-out is running (armed once the first unanswered ping has been written,
    // dropped by a pong as the socket hands it over, ahead of the responses still waiting to be
    // handled and of the response gate). Any thread.
    bool pingTimeoutArmed() const;
    // Whether the ping timer runs: from a join response with both periods, and from the opening of
    // a resume's socket with the periods of the join response the session was given, until the next
    // clean-up. Any thread.
    bool pingTimerRunning() const;
    State state() const { return state_.readCopy(); }
    const std::shared_ptr<platform::dispatch::DispatchQueue>& queue() const { return queue_; }

    // Resolves once the socket has opened; fails with the connect error (for a refused first
    // connect: SignalClientError.connect with the server's text from the validate URL; when the
    // validate URL answers with a success status, the error the socket failed with, its cause
    // included).
    // `stillWanted`, when given, is asked under the lock that cleanUp() takes, before the connect
    // changes anything: when it says no, the connect leaves the client as it is and fails with
    // SignalClientError.state. An owner that marks the connect unwanted before it calls cleanUp()
    // is thus never left with a socket that opened after its clean-up.
    Promise<void> connect(const std::string& url, const std::string& token,
                          const std::optional<ConnectOptions>& connectOptions = std::nullopt,
                          std::optional<ReconnectMode> reconnectMode = std::nullopt, bool adaptiveStream = false,
                          const std::function<bool()>& stillWanted = nullptr);

    // Ends the current connection (or connect attempt) and resets the state.
    void cleanUp(const std::optional<DisconnectReason>& reason = std::nullopt);

    // Asked when a request finds the client not connected: while its owner is leaving the room a
    // request that crossed the leave is expected to fail and is logged at debug, not as an error.
    // Set once, before the first request.
    void setLeavingCheck(std::function<bool()> isLeaving);
    // Asked likewise: while its owner reconnects (its full reconnect has ended this client's
    // connection to join anew), a refused request is expected as well, and logged at debug.
    void setReconnectingCheck(std::function<bool()> isReconnecting);

    // Waits on q, up to `seconds`, for the join response of the current connection (set up inside one
    // write of the client's state; at once when it has arrived). Fails with makeError() at the limit,
    // with the socket's error when the connection ends first (its close, a frame it refused, its loss),
    // and with InternalError.state "resetting pending promise" when the client is cleaned up first.
    // A connection that has ended already fails the wait at once with its error.
    template <class MakeError>
    Promise<JoinResponse> waitForJoinResponse(QueuePtr q, double seconds, MakeError makeError) {
        return state_.mutate([&](State& s) {
            if (s.connectionState.isDisconnected() && s.endError) return Promise<JoinResponse>::rejected(s.endError);
            return s.joinResponseCompleter.wait(std::move(q), seconds, std::move(makeError));
        });
    }

    // Opens the response gate and dispatches the held responses in arrival order.
    Promise<void> resumeResponseQueue();

    // Sends the requests held during a quick reconnect, in order, then those held behind them while
    // these went (a request that may be held waits behind held ones); never fails. A clean-up in
    // between ends it: what is held then is the next reconnect's.
    Promise<void> sendQueuedRequests();

    // The serial queue every request goes out from, in the order the builders were called.
    const std::shared_ptr<platform::dispatch::DispatchQueue>& requestQueue() const { return requestDispatchQueue_; }

    // Request builders: each resolves once the socket has sent the frame, or at once when the
    // request is held during a quick reconnect.
    Promise<void> sendOffer(const platform::webrtc::RTCSessionDescription& offer);
    Promise<void> sendAnswer(const platform::webrtc::RTCSessionDescription& answer);
    Promise<void> sendCandidate(const platform::webrtc::RTCIceCandidate& candidate, SignalTarget target);
    Promise<void> sendMuteTrack(const std::string& trackSid, bool muted);
    Promise<void> sendUpdateSubscription(const std::string& participantSid, const std::string& trackSid,
                                         bool subscribed);
    Promise<void> sendUpdateTrackSettings(const std::string& sid, const TrackSettings& settings);
    Promise<void> sendUpdateVideoLayers(const std::string& trackSid, const std::vector<VideoLayer>& layers);
    Promise<void> sendUpdateSubscriptionPermission(
        bool allParticipants, const std::vector<std::shared_ptr<ParticipantTrackPermission>>& trackPermissions);
    Promise<void> sendSyncState(const SessionDescription& answer, const std::optional<SessionDescription>& offer,
                                const UpdateSubscription& subscription,
                                const std::optional<std::vector<TrackPublishedResponse>>& publishTracks = std::nullopt,
                                const std::optional<std::vector<DataChannelInfo>>& dataChannels = std::nullopt);
    Promise<void> sendLeave();
    Promise<void> sendSimulate(const SimulateScenario& scenario);

    // The add-track exchange: `populate` fills the rest of the request and returns the caller's
    // value (or throws, and nothing is sent); the result pairs that value with the server's
    // TrackInfo. Fails with EngineError.timedOut "server didn't respond to addTrack request" when
    // no track_published for `cid` came within 10 s of the call.
    template <class R>
    Promise<AddTrackResult<R>> sendAddTrack(const std::string& cid, const std::string& name, TrackType type,
                                            TrackSource source, const std::function<R(AddTrackRequest&)>& populate) {
        log();
        AddTrackRequest addTrack;
        addTrack.set_cid(cid);
        addTrack.set_name(name);
        addTrack.set_type(type);
        addTrack.set_source(source);
        std::optional<R> value;
        try {
            value.emplace(populate(addTrack));
        } catch (...) {
            return Promise<AddTrackResult<R>>::rejected(std::current_exception());
        }
        SignalRequest request;
        *request.mutable_add_track() = std::move(addTrack);
        return sendAddTrackRequest(std::move(request), cid).then(queue_, [value = std::move(*value)](const TrackInfo& info) {
            return AddTrackResult<R>{value, info};
        });
    }

    // The add-track waits (used by the exchange and by the response dispatch).
    Promise<TrackInfo> prepareCompleter(const std::string& cid);
    void completeCompleter(const std::string& cid, const TrackInfo& trackInfo);

private:
    // Intake and dispatch.
    // The frames of one socket that count against maxResponsesInFlight (in the source), and the
    // place one received response takes there, given back when the last holder lets it go.
    class ReadWindow;
    using ReadPlace = std::shared_ptr<void>;
    struct Received {
        SignalResponse response;
        ReadPlace place;
    };
    void onWebSocketMessage(uint64_t attempt, const std::shared_ptr<ReadWindow>& window, const WebSocketMessage& message);
    void gateResponse(uint64_t attempt, Received received);
    // Handles the response, then gives its place back once the observers have heard what it raised.
    void dispatch(Received received);
    // Takes a join response out of `response` (its observers are handed that one, not a copy).
    void onSignalResponse(SignalResponse& response);
    // The response handlers, one per message case (the table is in onSignalResponse).
    void onUndecodedResponse(const SignalResponse& response);
    void onJoinResponse(JoinResponse join);
    void onSessionDescriptionResponse(const SignalResponse& response);
    void onTrickleResponse(const SignalResponse& response);
    void onParticipantUpdateResponse(const SignalResponse& response);
    void onTrackPublishedResponse(const SignalResponse& response);
    void onLeaveResponse(const SignalResponse& response);
    void onMuteResponse(const SignalResponse& response);
    void onSpeakersChangedResponse(const SignalResponse& response);
    void onRoomUpdateResponse(const SignalResponse& response);
    void onConnectionQualityResponse(const SignalResponse& response);
    void onStreamStateUpdateResponse(const SignalResponse& response);
    void onSubscribedQualityUpdateResponse(const SignalResponse& response);
    void onSubscriptionPermissionUpdateResponse(const SignalResponse& response);
    void onRefreshTokenResponse(const SignalResponse& response);
    void onTrackUnpublishedResponse(const SignalResponse& response);

    // Send path.
    // A leave that sendLeave() has begun: the socket it is for (the open one, else the one still
    // opening) and whether it has been handed to that socket, by the send or by the clean-up that
    // took the socket (which says an owed leave before it closes). Guarded by fieldsMutex_.
    struct OwedLeave {
        std::weak_ptr<WebSocket> socket;
        bool handedOver = false;
    };
    // A request that may be held (`enqueueIfReconnecting`) is held while reconnecting, and also while
    // held requests still wait for their flush, so it never overtakes one made before it.
    // `owed`, for a leave: the leave goes only to the socket it is for, and counts as sent once a
    // clean-up has said it. A request other than a leave that reaches the request queue after a
    // new session's join response (a full reconnect) was meant for the session before and fails as
    // lost with its connection: an offer of the earlier publisher, say, would spoil the new one's.
    Promise<void> sendRequest(SignalRequest request, bool enqueueIfReconnecting,
                              std::shared_ptr<OwedLeave> owed = nullptr);
    Promise<void> safeSend(const SignalRequest& request);
    Promise<TrackInfo> sendAddTrackRequest(SignalRequest request, const std::string& cid);

    // Keep-alive.
    void restartPingTimer();
    void onPingIntervalTimer(uint64_t attempt);
    Promise<void> sendPing();
    void onReceivedPong();

    // Connect attempt plumbing.
    void onSocketOpened(uint64_t attempt, const std::shared_ptr<WebSocket>& socket);
    void onSocketDisconnected(uint64_t attempt, const std::optional<DisconnectReason>& reason);
    // On the response queue, behind every response the socket received before it closed.
    void onSocketClosedAfterResponses(uint64_t attempt, const std::optional<DisconnectReason>& reason);
    // The end of a socket that had opened: forgets it and cleans up with its reason.
    void closeAttempt(uint64_t attempt, const std::optional<DisconnectReason>& reason);
    // Asks the validate URL why a first connect failed: fails with the server's reason, or, when it
    // answers with a success status, with `socketError()` (the socket's own error).
    Promise<void> validate(const std::string& url, const std::string& token,
                           const std::optional<ConnectOptions>& connectOptions, bool adaptiveStream,
                           std::function<std::exception_ptr()> socketError);
    // What a clean-up does with the waits for the answers to add-track requests: fails them, or
    // keeps them for a resume, which asks again for those its socket's end left unanswered.
    enum class AddTrackWaits { fail, keepForResume };
    void cleanUpLocked(const std::optional<DisconnectReason>& reason, bool endsAttempt,
                       AddTrackWaits addTrackWaits = AddTrackWaits::fail);
    // Kept when the connection was lost (a resume may follow), failed when it ended otherwise.
    static AddTrackWaits waitsAfterTheSocketsEnd(const std::optional<DisconnectReason>& reason) {
        return reason && reason->kind() == DisconnectReason::Kind::networkError ? AddTrackWaits::keepForResume
                                                                                : AddTrackWaits::fail;
    }
    // Cleans up only while `attempt` is still the client's current one.
    void cleanUpIfCurrent(uint64_t attempt, const std::optional<DisconnectReason>& reason);
    bool isCurrent(uint64_t attempt) const { return attempt_.load() == attempt; }
    static SignalRequest leaveRequest();

    std::shared_ptr<platform::dispatch::DispatchQueue> queue_;
    StateSync<State> state_;
    std::shared_ptr<platform::dispatch::DispatchQueue> requestDispatchQueue_;
    std::shared_ptr<platform::dispatch::DispatchQueue> responseDispatchQueue_;
    std::deque<SignalRequest> requestQueue_;    // only on requestDispatchQueue_
    // Only on requestDispatchQueue_: the queued requests are being handed to the socket (a request
    // made meanwhile queues behind them, so it never overtakes one made before it), and the clean-ups
    // so far (a flush that a clean-up overtook stops).
    bool flushing_ = false;
    uint64_t cleanUps_ = 0;
    // Hands the queued requests to the socket in order, then those queued meanwhile; on
    // requestDispatchQueue_.
    void flushQueuedRequests(uint64_t cleanUps, Promise<void> result);
    // The add-track requests handed to a socket whose answers have not come, by cid: a resume sends
    // them again (the server may never have read them). Only on requestDispatchQueue_.
    std::map<std::string, SignalRequest> unansweredAddTracks_;
    std::deque<Received> responseQueue_;        // only on responseDispatchQueue_
    // The end of an open socket that came while responses were held behind the gate: it takes effect
    // once they have been handled. Only on responseDispatchQueue_.
    struct HeldClose {
        uint64_t attempt = 0;
        std::optional<DisconnectReason> reason;
    };
    std::optional<HeldClose> heldClose_;

    // Serialises connect set-up and clean-ups, so that "is this attempt still current" and the
    // clean-up that depends on it happen as one step. Guards no field (attempt_ is atomic).
    // Recursive: connect cleans up first.
    std::recursive_mutex lifecycleMutex_;
    std::atomic<uint64_t> attempt_{0};
    // The sessions joined so far: counts each connection's first join response (a resume has none).
    std::atomic<uint64_t> sessionsJoined_{0};

    std::function<bool()> isLeaving_;     // set before the first request, read on the request queue
    std::function<bool()> isReconnecting_;  // likewise
    mutable platform::Mutex fieldsMutex_;  // guards the fields below
    QueueState responseQueueState_ GUARDED_BY(fieldsMutex_) = QueueState::resumed;
    std::shared_ptr<WebSocket> webSocket_ GUARDED_BY(fieldsMutex_);      // set once the socket opened
    std::shared_ptr<WebSocket> openingSocket_ GUARDED_BY(fieldsMutex_);  // the socket of the attempt still opening
    std::weak_ptr<WebSocket> leftSocket_ GUARDED_BY(fieldsMutex_);       // the socket a leave was written to
    std::shared_ptr<OwedLeave> owedLeave_ GUARDED_BY(fieldsMutex_);      // the last leave begun, until a clean-up
    std::optional<JoinResponse> latestJoinResponse_ GUARDED_BY(fieldsMutex_);
    // The ping interval and time-out (seconds) of the session's join response. A resume carries the
    // session on without a new join response, so they outlive the clean-ups until a connect that is
    // not a resume (a new session, whose join response brings its own).
    struct KeepAlivePeriods {
        int32_t interval = 0;
        int32_t timeout = 0;
    };
    std::optional<KeepAlivePeriods> keepAlivePeriods_ GUARDED_BY(fieldsMutex_);
    std::shared_ptr<DispatchQueueTimer> pingIntervalTimer_ GUARDED_BY(fieldsMutex_);
    std::shared_ptr<DispatchQueueTimer> pingTimeoutTimer_ GUARDED_BY(fieldsMutex_);
    std::shared_ptr<ReadWindow> readWindow_ GUARDED_BY(fieldsMutex_);  // of the socket of the latest attempt
    std::atomic<uint64_t> framesRead_{0};  // frames read from the server's sockets, for the keep-alive
};

}  // namespace pelorix::sdk
