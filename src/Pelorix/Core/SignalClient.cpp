#include "Pelorix/Core/SignalClient.h"

#include <cmath>
#include <unordered_map>

#include "Pelorix/Extensions/WebRTCFactory.h"
#include "Pelorix/Extensions/IceCandidate.h"
#include "Pelorix/Extensions/SignallingConversions.h"
#include "Pelorix/Protocols/SignalClientDelegate.h"
#include "Pelorix/Protos/MessageCodec.h"
#include "Pelorix/Support/HTTP.h"
#include "Pelorix/Types/Errors.h"
#include "platform/dispatch/Clock.h"

namespace pelorix::sdk {

namespace {

std::string modeText(std::optional<ReconnectMode> mode) {
    if (!mode) return "nil";
    return *mode == ReconnectMode::quick ? "quick" : "full";
}

std::string reasonText(const std::optional<DisconnectReason>& reason) {
    if (!reason) return "nil";
    std::string text(reason->caseName());
    if (reason->error()) text += "(" + errorDescription(reason->error()) + ")";
    return text;
}

bool sameCase(const ConnectionState& a, const ConnectionState& b) { return a.kind() == b.kind(); }

// The error a connect attempt's socket ended with (the cause of a failed open included), kept for
// the validate request of a first connect: when the server finds nothing wrong with the token, the
// socket's own error is what the connect fails with.
struct SocketFailure {
    std::mutex mutex;
    std::exception_ptr error;
};

// The validate URL with the access token left out, for its log line.
std::string withoutAccessToken(const std::string& url) {
    auto query = url.find('?');
    if (query == std::string::npos) return url;
    std::string head = url.substr(0, query + 1);
    std::string rest = url.substr(query + 1);
    std::string out;
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t amp = rest.find('&', pos);
        std::string item = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        if (item.rfind("access_token=", 0) != 0 && item != "access_token") {
            if (!out.empty()) out += "&";
            out += item;
        }
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return head + out;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size(), i = 0;
    while (i < n) {
        unsigned char c = p[i];
        size_t len = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// The join response as the client keeps it for the session: every field but the other participants,
// whom the room's participant objects hold, so that a large room's list is not held twice.
JoinResponse keptJoinResponse(const JoinResponse& join) {
    JoinResponse kept;
    if (join.has_room()) *kept.mutable_room() = join.room();
    if (join.has_participant()) *kept.mutable_participant() = join.participant();
    kept.set_server_version(join.server_version());
    *kept.mutable_ice_servers() = join.ice_servers();
    kept.set_subscriber_primary(join.subscriber_primary());
    kept.set_alternative_url(join.alternative_url());
    if (join.has_client_configuration()) *kept.mutable_client_configuration() = join.client_configuration();
    kept.set_server_region(join.server_region());
    kept.set_ping_timeout(join.ping_timeout());
    kept.set_ping_interval(join.ping_interval());
    if (join.has_server_info()) *kept.mutable_server_info() = join.server_info();
    return kept;
}

constexpr const char* kDispatchFunction = "onSignalResponse(_:)";
// The response handlers log under the dispatching function's name.
constexpr const char* kResponseFunction = "onSignalResponse";

}  // namespace

class SignalClient::ReadWindow : public std::enable_shared_from_this<SignalClient::ReadWindow> {
public:
    // The socket whose reads the window holds back; set as it opens, before its first read.
    void setSocket(const std::shared_ptr<WebSocket>& socket) {
        std::lock_guard lock(mutex_);
        socket_ = socket;
    }

    // Inside the socket's message callback: a place for a frame of `bytes`. With the window full,
    // the socket's next read waits until a place is given back.
    ReadPlace take(size_t bytes) {
        {
            std::lock_guard lock(mutex_);
            ++frames_;
            bytes_ += bytes;
            if (full() && !heldRead_) {
                if (auto socket = socket_.lock()) heldRead_ = socket->holdNextRead();
            }
        }
        auto self = shared_from_this();
        return ReadPlace(self.get(), [self, bytes](void*) { self->giveBack(bytes); });
    }

    // Whether the socket's next read waits for a place: what the server sent since then, a pong
    // among it, is still unread.
    bool holdsRead() {
        std::lock_guard lock(mutex_);
        return heldRead_ != nullptr;
    }

private:
    void giveBack(size_t bytes) {
        std::function<void()> resume;
        {
            std::lock_guard lock(mutex_);
            --frames_;
            bytes_ -= bytes;
            if (heldRead_ && !full()) resume = std::exchange(heldRead_, nullptr);
        }
        if (resume) resume();
    }

    bool full() const REQUIRES(mutex_) {
        return frames_ >= maxResponsesInFlight || bytes_ >= maxResponseBytesInFlight;
    }

    platform::Mutex mutex_;
    std::weak_ptr<WebSocket> socket_ GUARDED_BY(mutex_);
    size_t frames_ GUARDED_BY(mutex_) = 0;
    size_t bytes_ GUARDED_BY(mutex_) = 0;
    std::function<void()> heldRead_ GUARDED_BY(mutex_);  // the socket's next read, while the window is full
};

bool canEnqueue(const SignalRequest& request) {
    switch (request.message_case()) {
        case SignalRequest::MESSAGE_NOT_SET:
        case SignalRequest::kAddTrack:
        case SignalRequest::kMute:
        case SignalRequest::kSubscription:
        case SignalRequest::kTrackSetting:
        case SignalRequest::kUpdateLayers:
        case SignalRequest::kSubscriptionPermission:
        case SignalRequest::kPing:
            return true;
        case SignalRequest::kOffer:
        case SignalRequest::kAnswer:
        case SignalRequest::kTrickle:
        case SignalRequest::kLeave:
        case SignalRequest::kSyncState:
        case SignalRequest::kSimulate:
            return false;
    }
    return false;
}

// MARK: - Construction

std::shared_ptr<SignalClient> SignalClient::make() {
    auto client = std::make_shared<SignalClient>(Passkey{});
    std::weak_ptr<SignalClient> weak = client;
    client->state_.setOnMutate([weak](const State& newState, const State& oldState) {
        auto self = weak.lock();
        if (!self) return;
        if (!sameCase(newState.connectionState, oldState.connectionState)) {
            self->log(oldState.connectionState.id() + " -> " + newState.connectionState.id(), LogLevel::debug,
                      __FILE__, "init()", __LINE__);
        }
        self->notify(true, "init()", __LINE__, [weak, newState, oldState](SignalClientDelegate& d) {
            auto client = weak.lock();
            return client ? d.signalClient(*client, newState, oldState) : false;
        });
    });
    return client;
}

SignalClient::SignalClient(Passkey)
    : MulticastDelegate<SignalClientDelegate>("pelorix.multicast"),
      queue_(platform::dispatch::DispatchQueue::serial("PelorixSDK.signalClient")),
      state_(State{}),
      requestDispatchQueue_(platform::dispatch::DispatchQueue::serial("PelorixSDK.signalClient.requestQueue")),
      responseDispatchQueue_(platform::dispatch::DispatchQueue::serial("PelorixSDK.signalClient.responseQueue")) {
    log();
}

SignalClient::~SignalClient() {
    std::shared_ptr<WebSocket> socket, opening;
    {
        std::lock_guard lock(fieldsMutex_);
        socket = std::move(webSocket_);
        opening = std::move(openingSocket_);
    }
    for (auto& s : {socket, opening}) {
        if (!s) continue;
        s->setOnMessage(nullptr);
        s->setOnDisconnect(nullptr);
        s->cleanUpIfConnected(std::nullopt, false);
    }
    log({}, LogLevel::debug, __FILE__, "deinit");
}

ConnectionState SignalClient::connectionState() const { return state_.get(&State::connectionState); }

// MARK: - Connect and clean-up

Promise<void> SignalClient::connect(const std::string& url, const std::string& token,
                                    const std::optional<ConnectOptions>& connectOptions,
                                    std::optional<ReconnectMode> reconnectMode, bool adaptiveStream,
                                    const std::function<bool()>& stillWanted) {
    uint64_t attempt = 0;
    WebSocket::Opening opening;
    auto failure = std::make_shared<SocketFailure>();
    {
        std::lock_guard lifecycle(lifecycleMutex_);
        if (stillWanted && !stillWanted()) {
            log("the connect was ended before it began", LogLevel::debug);
            return Promise<void>::rejected(SignalClientError::state("the connect was ended before it began"));
        }
        cleanUpLocked(std::nullopt, true,
                      reconnectMode == ReconnectMode::quick ? AddTrackWaits::keepForResume : AddTrackWaits::fail);
        log("reconnectMode: " + modeText(reconnectMode));
        auto built = Utils::buildUrl(url, token, connectOptions, reconnectMode, adaptiveStream, false, false);
        if (!built) return Promise<void>::rejected(InternalError::parse("Failed to parse url"));
        log("Connecting with url: " + url);
        attempt = attempt_.load();
        state_.mutate([&](State& s) {
            s.reconnectMode = reconnectMode;
            s.connectionState = reconnectMode == ReconnectMode::quick ? ConnectionState::reconnecting()
                                                                      : ConnectionState::connecting();
        });
        // The socket's callbacks hold the client weakly: the socket lives inside the client, and a
        // client that its owner let go closes its socket (see the destructor) instead of being kept
        // alive by it.
        std::weak_ptr<SignalClient> weak = weak_from_this();
        auto window = std::make_shared<ReadWindow>();
        opening = WebSocket::open(
            built->absoluteString(),
            [weak, attempt, window](const WebSocketMessage& message) {
                if (auto self = weak.lock()) self->onWebSocketMessage(attempt, window, message);
            },
            [weak, attempt, failure](const std::optional<DisconnectReason>& reason) {
                if (reason && reason->error()) {
                    std::lock_guard lock(failure->mutex);
                    if (!failure->error) failure->error = reason->error();
                }
                if (auto self = weak.lock()) self->onSocketDisconnected(attempt, reason);
            },
            [weak, attempt, window](const std::shared_ptr<WebSocket>& socket) {
                window->setSocket(socket);
                if (auto self = weak.lock()) {
                    self->onSocketOpened(attempt, socket);
                } else {
                    socket->cleanUpIfConnected(std::nullopt, false);
                }
            });
        std::lock_guard lock(fieldsMutex_);
        openingSocket_ = opening.socket;
        readWindow_ = window;
        // A new session is given its periods by its own join response.
        if (reconnectMode != ReconnectMode::quick) keepAlivePeriods_.reset();
    }

    std::weak_ptr<SignalClient> weak = weak_from_this();
    auto opened = opening.promise.then(queue_, [weak, attempt](const std::shared_ptr<WebSocket>&) -> Promise<void> {
        auto self = weak.lock();
        // The socket was taken into use (and the state set) when it opened; an attempt that was
        // ended in the meantime reports the end of its socket.
        if (!self || !self->isCurrent(attempt)) {
            return Promise<void>::rejected(NetworkError::disconnected("WebSocket disconnected"));
        }
        return Promise<void>::fulfilled();
    });

    auto withValidation = opened.recover(queue_, [weak, attempt, url, token, connectOptions, reconnectMode,
                                                  adaptiveStream, failure](std::exception_ptr error) -> Promise<void> {
        auto self = weak.lock();
        // A reconnect, or an attempt that a later connect or clean-up ended, asks nobody why.
        if (!self || reconnectMode || !self->isCurrent(attempt)) return Promise<void>::rejected(error);
        return self->validate(url, token, connectOptions, adaptiveStream, [failure, error] {
            std::lock_guard lock(failure->mutex);
            return failure->error ? failure->error : error;
        });
    });

    return withValidation.recover(queue_, [weak, attempt](std::exception_ptr error) -> Promise<void> {
        if (auto self = weak.lock()) self->cleanUpIfCurrent(attempt, DisconnectReason::networkError(error));
        return Promise<void>::rejected(error);
    });
}

Promise<void> SignalClient::validate(const std::string& url, const std::string& token,
                                     const std::optional<ConnectOptions>& connectOptions, bool adaptiveStream,
                                     std::function<std::exception_ptr()> socketError) {
    auto validateUrl = Utils::buildUrl(url, token, connectOptions, std::nullopt, adaptiveStream, true, false);
    if (!validateUrl) return Promise<void>::rejected(InternalError::parse("Failed to parse validation url"));
    log("Validating with url: " + withoutAccessToken(validateUrl->absoluteString()));
    auto http = std::make_shared<HTTP>();
    std::weak_ptr<SignalClient> weak = weak_from_this();
    return http->get(queue_, validateUrl->absoluteString())
        .recover(queue_,
                 [weak, socketError](std::exception_ptr error) -> Promise<HTTP::Response> {
                     // No answer to the question either (the same wrong scheme, a server gone): the
                     // socket's own error says best what went wrong.
                     if (auto self = weak.lock()) {
                         self->log("validate request failed: " + errorDescription(error), LogLevel::debug);
                     }
                     return Promise<HTTP::Response>::rejected(socketError());
                 })
        .then(queue_, [weak, http, socketError](const HTTP::Response& response) -> Promise<void> {
            const std::string& text = response.body;
            // The server finds nothing wrong (its "success"): what failed was the socket (an open
            // that timed out while the server was stopped, say), and its own error says so.
            const bool success = response.status >= 200 && response.status < 300;
            const bool readable = isValidUtf8(text);
            if (!success && !readable) {
                return Promise<void>::rejected(SignalClientError::connect("Failed to decode string"));
            }
            if (auto self = weak.lock(); self && readable) self->log("validate response: " + text);
            if (success) return Promise<void>::rejected(socketError());
            // The server's one-line reason as it is; a page of some other server as one line.
            return Promise<void>::rejected(SignalClientError::connect(refusalText(response)));
        });
}

void SignalClient::onSocketOpened(uint64_t attempt, const std::shared_ptr<WebSocket>& socket) {
    std::lock_guard lifecycle(lifecycleMutex_);
    if (!isCurrent(attempt)) {
        socket->setOnMessage(nullptr);
        socket->setOnDisconnect(nullptr);
        socket->cleanUpIfConnected(std::nullopt, false);
        return;
    }
    {
        std::lock_guard lock(fieldsMutex_);
        webSocket_ = socket;
        if (openingSocket_ == socket) openingSocket_.reset();
    }
    // Marked connected before the socket reads its first frame.
    bool resumed = false;
    state_.mutate([&](State& s) {
        s.connectionState = ConnectionState::connected();
        resumed = s.reconnectMode == ReconnectMode::quick;
    });
    // A resumed session gets no join response: it keeps alive with the periods it was given.
    if (resumed) restartPingTimer();
}

void SignalClient::onSocketDisconnected(uint64_t attempt, const std::optional<DisconnectReason>& reason) {
    std::lock_guard lifecycle(lifecycleMutex_);
    if (!isCurrent(attempt)) return;
    bool opened = false;
    {
        std::lock_guard lock(fieldsMutex_);
        opened = webSocket_ != nullptr;
        if (!opened) openingSocket_.reset();
    }
    if (opened) {
        // The frames this socket received are on the response queue (the socket hands each one over
        // before it reads the next): the close goes behind them.
        std::weak_ptr<SignalClient> weak = weak_from_this();
        responseDispatchQueue_->async([weak, attempt, reason] {
            if (auto self = weak.lock()) self->onSocketClosedAfterResponses(attempt, reason);
        });
        return;
    }
    // The attempt stays current: a first connect still asks the validate URL why.
    cleanUpLocked(reason, false, waitsAfterTheSocketsEnd(reason));
}

void SignalClient::onSocketClosedAfterResponses(uint64_t attempt, const std::optional<DisconnectReason>& reason) {
    if (!isCurrent(attempt)) return;
    bool holding = false;
    {
        std::lock_guard lock(fieldsMutex_);
        holding = responseQueueState_ == QueueState::suspended && !responseQueue_.empty();
    }
    if (holding) {
        // Responses that came before the close wait behind the gate for the engine's transports:
        // they are handled first, when the gate opens.
        log("the socket closed with " + std::to_string(responseQueue_.size()) +
                " held response(s): the close waits until they are handled",
            LogLevel::debug, __FILE__, "onSocketDisconnected");
        heldClose_ = HeldClose{attempt, reason};
        // An owner that never opens the gate (no transports are being made) does not keep the
        // closed connection: after a while the held responses are handled all the same, then the close.
        std::weak_ptr<SignalClient> weak = weak_from_this();
        responseDispatchQueue_->asyncAfter(heldCloseLimit, [weak, attempt] {
            auto self = weak.lock();
            if (!self || !self->heldClose_ || self->heldClose_->attempt != attempt || !self->isCurrent(attempt)) return;
            self->log("the gate stayed closed after the socket closed: the held responses are handled now",
                      LogLevel::debug, __FILE__, "onSocketDisconnected");
            self->resumeResponseQueue();
        });
        return;
    }
    closeAttempt(attempt, reason);
}

void SignalClient::closeAttempt(uint64_t attempt, const std::optional<DisconnectReason>& reason) {
    std::lock_guard lifecycle(lifecycleMutex_);
    if (!isCurrent(attempt)) return;
    {
        std::lock_guard lock(fieldsMutex_);
        webSocket_.reset();
        openingSocket_.reset();
    }
    cleanUpLocked(reason, false, waitsAfterTheSocketsEnd(reason));
}

void SignalClient::cleanUp(const std::optional<DisconnectReason>& reason) {
    std::lock_guard lifecycle(lifecycleMutex_);
    cleanUpLocked(reason, true);
}

void SignalClient::cleanUpIfCurrent(uint64_t attempt, const std::optional<DisconnectReason>& reason) {
    std::lock_guard lifecycle(lifecycleMutex_);
    if (isCurrent(attempt)) cleanUpLocked(reason, true, waitsAfterTheSocketsEnd(reason));
}

void SignalClient::cleanUpLocked(const std::optional<DisconnectReason>& reason, bool endsAttempt,
                                 AddTrackWaits addTrackWaits) {
    log("reason: " + reasonText(reason), LogLevel::debug, __FILE__, "cleanUp(reason:)");
    if (endsAttempt) ++attempt_;

    state_.mutate([&](State& s) { s.connectionState = ConnectionState::disconnected(reason); });

    std::shared_ptr<DispatchQueueTimer> pingTimer, timeoutTimer;
    std::shared_ptr<WebSocket> socket, opening, owedSocket;
    bool leaveWritten = false;
    {
        std::lock_guard lock(fieldsMutex_);
        pingTimer = std::move(pingIntervalTimer_);
        timeoutTimer = std::move(pingTimeoutTimer_);
        socket = std::move(webSocket_);
        opening = std::move(openingSocket_);
        leaveWritten = socket && leftSocket_.lock() == socket;
        leftSocket_.reset();
        latestJoinResponse_.reset();
        // A leave begun and not yet handed to the socket taken here is said by this clean-up,
        // whatever its reason.
        if (auto owed = std::move(owedLeave_); owed && !owed->handedOver) {
            owedSocket = owed->socket.lock();
            if (owedSocket && (owedSocket == socket || owedSocket == opening)) {
                owed->handedOver = true;
            } else {
                owedSocket.reset();
            }
        }
    }
    pingTimer.reset();
    timeoutTimer.reset();
    // The user's leave: a socket that opened too late for the leave, or is still opening while the
    // server may already hold a session for it, says the leave itself before it closes. Closed
    // without it, the socket's end would read as a dropped connection, and the others would see
    // this participant until the server gave up waiting for it to resume.
    const bool leaving = reason && reason->kind() == DisconnectReason::Kind::user;
    for (auto& s : {socket, opening}) {
        if (!s) continue;
        s->setOnMessage(nullptr);
        s->setOnDisconnect(nullptr);
        if ((leaving || s == owedSocket) && !(s == socket && leaveWritten)) {
            std::string bytes;
            if (leaveRequest().SerializeToString(&bytes)) {
                log("the socket sends the leave before it closes", LogLevel::debug, __FILE__, "cleanUp(reason:)");
                s->closeAfterSending(std::move(bytes));
                continue;
            }
        }
        s->cleanUpIfConnected(reason, false);
    }

    // A join response still awaited will not come: when the socket's end (a close, a refused frame,
    // its loss) is the reason, the wait fails with it at once.
    std::exception_ptr socketError;
    if (reason && reason->kind() == DisconnectReason::Kind::networkError) socketError = reason->error();
    // A publish waiting for its add-track's answer when the socket ends waits on for a resume, which
    // asks again (within the wait's own limit); any other clean-up ends the wait.
    const bool keepAddTrackWaits = addTrackWaits == AddTrackWaits::keepForResume;
    state_.mutate([&](State& s) {
        std::map<std::string, Completer<TrackInfo>> kept;
        for (auto& [cid, completer] : s.completersForAddTrack) {
            if (keepAddTrackWaits && completer.isWaiting()) {
                kept.emplace(cid, std::move(completer));
            } else {
                completer.reset();
            }
        }
        if (socketError) {
            s.joinResponseCompleter.fail(socketError);
        } else {
            s.joinResponseCompleter.reset();
        }
        s = State{};
        s.endError = socketError;
        s.completersForAddTrack = std::move(kept);
    });

    std::weak_ptr<SignalClient> weak = weak_from_this();
    requestDispatchQueue_->async([weak, keepAddTrackWaits] {
        auto self = weak.lock();
        if (!self) return;
        self->requestQueue_.clear();
        self->flushing_ = false;
        ++self->cleanUps_;
        if (!keepAddTrackWaits) self->unansweredAddTracks_.clear();
    });
    responseDispatchQueue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->responseQueue_.clear();
        self->heldClose_.reset();
        std::lock_guard lock(self->fieldsMutex_);
        self->responseQueueState_ = QueueState::resumed;
    });
}

// MARK: - Response intake and dispatch

void SignalClient::onWebSocketMessage(uint64_t attempt, const std::shared_ptr<ReadWindow>& window,
                                      const WebSocketMessage& message) {
    if (!isCurrent(attempt)) return;
    framesRead_.fetch_add(1, std::memory_order_relaxed);
    std::optional<SignalResponse> response;
    if (message.kind == WebSocketMessage::Kind::data) {
        response = pelorix::decodeBinary<SignalResponse>(message.payload);
    } else {
        response = pelorix::decodeJson<SignalResponse>(message.payload);
    }
    if (!response) {
        log("Failed to decode SignalResponse", LogLevel::warning);
        return;
    }
    std::weak_ptr<SignalClient> weak = weak_from_this();
    // A pong answers the keep-alive when it arrives: it does not wait behind the responses before it
    // (a flood of them, or those held behind the gate), whose handling says nothing of the socket. It
    // is taken on the client's queue, where the keep-alive's timers run, and the socket reads on.
    if (response->message_case() == SignalResponse::kPong) {
        queue_->async([weak, attempt] {
            if (auto self = weak.lock(); self && self->isCurrent(attempt)) self->onReceivedPong();
        });
        return;
    }
    Received received{std::move(*response), window->take(message.payload.size())};
    responseDispatchQueue_->async([weak, attempt, received = std::move(received)]() mutable {
        if (auto self = weak.lock()) self->gateResponse(attempt, std::move(received));
    });
}

void SignalClient::gateResponse(uint64_t attempt, Received received) {
    // Frames of an ended attempt that were already on their way are not looked at.
    if (!isCurrent(attempt)) return;
    bool suspended = false;
    {
        std::lock_guard lock(fieldsMutex_);
        suspended = responseQueueState_ == QueueState::suspended;
    }
    if (suspended) {
        if (isLogged(LogLevel::debug)) {
            log("Enqueueing response: " + pelorix::textForm(received.response), LogLevel::debug, __FILE__,
                "onWebSocketMessage(message:)");
        }
        responseQueue_.push_back(std::move(received));
        return;
    }
    dispatch(std::move(received));
}

void SignalClient::dispatch(Received received) {
    onSignalResponse(received.response);
    // The observers hear what the response raised on the notification queue: its place is given
    // back behind that.
    multicastQueue()->async([place = std::move(received.place)]() mutable { place.reset(); });
}

void SignalClient::onSignalResponse(SignalResponse& response) {
    if (!connectionState().isConnected()) {
        log("Not connected", LogLevel::warning);
        return;
    }
    // One handler per message case; a case without an entry is ignored.
    using Handler = void (SignalClient::*)(const SignalResponse&);
    static const std::unordered_map<SignalResponse::MessageCase, Handler> handlers = {
        {SignalResponse::MESSAGE_NOT_SET, &SignalClient::onUndecodedResponse},
        {SignalResponse::kAnswer, &SignalClient::onSessionDescriptionResponse},
        {SignalResponse::kOffer, &SignalClient::onSessionDescriptionResponse},
        {SignalResponse::kTrickle, &SignalClient::onTrickleResponse},
        {SignalResponse::kUpdate, &SignalClient::onParticipantUpdateResponse},
        {SignalResponse::kTrackPublished, &SignalClient::onTrackPublishedResponse},
        {SignalResponse::kLeave, &SignalClient::onLeaveResponse},
        {SignalResponse::kMute, &SignalClient::onMuteResponse},
        {SignalResponse::kSpeakersChanged, &SignalClient::onSpeakersChangedResponse},
        {SignalResponse::kRoomUpdate, &SignalClient::onRoomUpdateResponse},
        {SignalResponse::kConnectionQuality, &SignalClient::onConnectionQualityResponse},
        {SignalResponse::kStreamStateUpdate, &SignalClient::onStreamStateUpdateResponse},
        {SignalResponse::kSubscribedQualityUpdate, &SignalClient::onSubscribedQualityUpdateResponse},
        {SignalResponse::kSubscriptionPermissionUpdate, &SignalClient::onSubscriptionPermissionUpdateResponse},
        {SignalResponse::kRefreshToken, &SignalClient::onRefreshTokenResponse},
        {SignalResponse::kTrackUnpublished, &SignalClient::onTrackUnpublishedResponse},
    };
    // A large room's join response is the largest message of a session: moved, not copied.
    if (response.message_case() == SignalResponse::kJoin) {
        onJoinResponse(std::move(*response.mutable_join()));
        return;
    }
    auto handler = handlers.find(response.message_case());
    if (handler != handlers.end()) (this->*handler->second)(response);
}

void SignalClient::onUndecodedResponse(const SignalResponse&) {
    log("Failed to decode SignalResponse", LogLevel::warning, __FILE__, kResponseFunction);
}

void SignalClient::onJoinResponse(JoinResponse join) {
    auto self = shared_from_this();
    JoinResponse kept = keptJoinResponse(join);
    {
        std::lock_guard lock(fieldsMutex_);
        // Only a connection's first join response holds back what follows it: the engine
        // opens the gate once, after it has built its transports from that response. A
        // repeated one on the same connection has nobody to open the gate again, so it
        // holds back nothing (pongs included) and only refreshes the kept response and the
        // keep-alive below. Every clean-up forgets the kept response.
        if (!latestJoinResponse_) {
            responseQueueState_ = QueueState::suspended;
            ++sessionsJoined_;
        }
        latestJoinResponse_ = kept;
        keepAlivePeriods_ = KeepAlivePeriods{join.ping_interval(), join.ping_timeout()};
    }
    restartPingTimer();
    // The observers (the room) take the whole response, as parsed, shared by the notification.
    // The engine's wait is given the kept response: the other participants of a large room would
    // otherwise stay in the completer, a second list of the room for the whole session.
    auto whole = std::make_shared<const JoinResponse>(std::move(join));
    notify(true, kDispatchFunction, __LINE__, [self, whole](SignalClientDelegate& d) { return d.signalClient(*self, *whole); });
    state_.mutate([&](State& s) { s.joinResponseCompleter.set(std::move(kept)); });
}

void SignalClient::onSessionDescriptionResponse(const SignalResponse& response) {
    auto self = shared_from_this();
    bool isAnswer = response.message_case() == SignalResponse::kAnswer;
    std::optional<platform::webrtc::RTCSessionDescription> description;
    try {
        description = toRTCType(isAnswer ? response.answer() : response.offer());
    } catch (...) {
    }
    if (!description) {
        log(std::string("Dropping ") + (isAnswer ? "answer" : "offer") + " with unknown type", LogLevel::warning, __FILE__,
            kResponseFunction);
        return;
    }
    notify(true, kDispatchFunction, __LINE__, [self, isAnswer, description = *description](SignalClientDelegate& d) {
        return isAnswer ? d.signalClientDidReceiveAnswer(*self, description)
                        : d.signalClientDidReceiveOffer(*self, description);
    });
}

void SignalClient::onTrickleResponse(const SignalResponse& response) {
    auto self = shared_from_this();
    platform::webrtc::RTCIceCandidate candidate;
    try {
        candidate = WebRTCFactory::createIceCandidate(response.trickle().candidateinit());
    } catch (...) {
        return;
    }
    auto target = response.trickle().target();
    notify(true, kDispatchFunction, __LINE__, [self, candidate, target](SignalClientDelegate& d) {
        return d.signalClient(*self, candidate, target);
    });
}

void SignalClient::onParticipantUpdateResponse(const SignalResponse& response) {
    auto self = shared_from_this();
    std::vector<ParticipantInfo> list(response.update().participants().begin(), response.update().participants().end());
    notify(true, kDispatchFunction, __LINE__, [self, list](SignalClientDelegate& d) { return d.signalClient(*self, list); });
}

void SignalClient::onTrackPublishedResponse(const SignalResponse& response) {
    auto self = shared_from_this();
    const auto& published = response.track_published();
    notify(false, kDispatchFunction, __LINE__, [self, published](SignalClientDelegate& d) {
        return d.signalClient(*self, published);
    });
    log("[publish] resolving completer for cid: " + published.cid(), LogLevel::debug, __FILE__, kResponseFunction);
    completeCompleter(published.cid(), published.has_track() ? published.track() : TrackInfo());
}

void SignalClient::onLeaveResponse(const SignalResponse& response) {
    auto self = shared_from_this();
    bool canReconnect = response.leave().can_reconnect();
    auto reason = response.leave().reason();
    notify(true, kDispatchFunction, __LINE__, [self, canReconnect, reason](SignalClientDelegate& d) {
        return d.signalClientDidReceiveLeave(*self, canReconnect, reason);
    });
}

void SignalClient::onMuteResponse(const SignalResponse& response) {
    auto self = shared_from_this();
    std::string sid = response.mute().sid();
    bool muted = response.mute().muted();
    notify(true, kDispatchFunction, __LINE__, [self, sid, muted](SignalClientDelegate& d) {
        return d.signalClientDidUpdateRemoteMute(*self, sid, muted);
    });
}

void SignalClient::onSpeakersChangedResponse(const SignalResponse& response) {
    auto self = shared_from_this();
    std::vector<SpeakerInfo> list(response.speakers_changed().speakers().begin(), response.speakers_changed().speakers().end());
    notify(true, kDispatchFunction, __LINE__, [self, list](SignalClientDelegate& d) { return d.signalClient(*self, list); });
}

void SignalClient::onRoomUpdateResponse(const SignalResponse& response) {
    auto self = shared_from_this();
    pelorix::Room room = response.room_update().has_room() ? response.room_update().room() : pelorix::Room();
    notify(true, kDispatchFunction, __LINE__, [self, room](SignalClientDelegate& d) { return d.signalClient(*self, room); });
}

void SignalClient::onConnectionQualityResponse(const SignalResponse& response) {
    auto self = shared_from_this();
    std::vector<ConnectionQualityInfo> list(response.connection_quality().updates().begin(),
                                            response.connection_quality().updates().end());
    notify(true, kDispatchFunction, __LINE__, [self, list](SignalClientDelegate& d) { return d.signalClient(*self, list); });
}

void SignalClient::onStreamStateUpdateResponse(const SignalResponse& response) {
    auto self = shared_from_this();
    std::vector<StreamStateInfo> list(response.stream_state_update().stream_states().begin(),
                                      response.stream_state_update().stream_states().end());
    notify(true, kDispatchFunction, __LINE__, [self, list](SignalClientDelegate& d) { return d.signalClient(*self, list); });
}

void SignalClient::onSubscribedQualityUpdateResponse(const SignalResponse& response) {
    {
        std::lock_guard lock(fieldsMutex_);
        if (latestJoinResponse_ && latestJoinResponse_->server_version() == "0.15.1") return;
    }
    auto self = shared_from_this();
    const auto& update = response.subscribed_quality_update();
    std::string sid = update.track_sid();
    std::vector<SubscribedQuality> qualities(update.subscribed_qualities().begin(), update.subscribed_qualities().end());
    notify(true, kDispatchFunction, __LINE__, [self, sid, qualities](SignalClientDelegate& d) {
        return d.signalClient(*self, sid, qualities);
    });
}

void SignalClient::onSubscriptionPermissionUpdateResponse(const SignalResponse& response) {
    auto self = shared_from_this();
    const auto& update = response.subscription_permission_update();
    notify(true, kDispatchFunction, __LINE__, [self, update](SignalClientDelegate& d) { return d.signalClient(*self, update); });
}

void SignalClient::onRefreshTokenResponse(const SignalResponse& response) {
    auto self = shared_from_this();
    std::string token = response.refresh_token();
    notify(true, kDispatchFunction, __LINE__, [self, token](SignalClientDelegate& d) {
        return d.signalClientDidUpdateToken(*self, token);
    });
}

void SignalClient::onTrackUnpublishedResponse(const SignalResponse& response) {
    auto self = shared_from_this();
    const auto& unpublished = response.track_unpublished();
    notify(true, kDispatchFunction, __LINE__, [self, unpublished](SignalClientDelegate& d) {
        return d.signalClient(*self, unpublished);
    });
}

Promise<void> SignalClient::resumeResponseQueue() {
    log();
    Promise<void> result;
    std::weak_ptr<SignalClient> weak = weak_from_this();
    // Runs on the response queue, where every frame passes the gate: the held responses are handled
    // here, in arrival order and one at a time, before the gate opens, so no later frame can
    // overtake them and the handler never runs on two queues at once.
    responseDispatchQueue_->async([weak, result] {
        auto self = weak.lock();
        if (!self) {
            result.fulfill();
            return;
        }
        auto held = std::exchange(self->responseQueue_, {});
        if (held.empty()) {
            self->log("No queued response", LogLevel::debug, __FILE__, "resumeResponseQueue()");
        }
        {
            std::lock_guard lock(self->fieldsMutex_);
            self->responseQueueState_ = QueueState::resumed;
        }
        while (!held.empty()) {
            Received received = std::move(held.front());
            held.pop_front();
            self->dispatch(std::move(received));
            // A held join response closes the gate again: what came after it waits for the next resume.
            std::lock_guard lock(self->fieldsMutex_);
            if (self->responseQueueState_ == QueueState::suspended) {
                self->responseQueue_ = std::move(held);
                break;
            }
        }
        // A socket that closed behind the held responses ends now that they have been handled
        // (unless a held join response closed the gate again on responses still waiting).
        if (self->heldClose_ && self->responseQueue_.empty()) {
            auto close = *std::exchange(self->heldClose_, std::nullopt);
            self->closeAttempt(close.attempt, close.reason);
        }
        result.fulfill();
    });
    return result;
}

// MARK: - Send path

void SignalClient::setLeavingCheck(std::function<bool()> isLeaving) { isLeaving_ = std::move(isLeaving); }

void SignalClient::setReconnectingCheck(std::function<bool()> isReconnecting) {
    isReconnecting_ = std::move(isReconnecting);
}

Promise<void> SignalClient::sendRequest(SignalRequest request, bool enqueueIfReconnecting,
                                       std::shared_ptr<OwedLeave> owed) {
    Promise<void> result;
    std::weak_ptr<SignalClient> weak = weak_from_this();
    const uint64_t session = sessionsJoined_.load();
    requestDispatchQueue_->async([weak, request = std::move(request), enqueueIfReconnecting, result,
                                  owed = std::move(owed), session]() mutable {
        auto self = weak.lock();
        if (!self) {
            result.fulfill();
            return;
        }
        if (request.message_case() != SignalRequest::kLeave && self->sessionsJoined_.load() != session) {
            self->log("not sent, it was made for the session before: " + pelorix::textForm(request).substr(0, 60),
                      LogLevel::debug, __FILE__, "sendRequest(_:enqueueIfReconnecting:)");
            result.reject(SignalClientError::state("Not connected"));
            return;
        }
        // Handed to its socket already: by a clean-up that took the socket, or by an earlier send.
        auto leaveHandedOver = [&] {
            if (!owed) return false;
            std::lock_guard lock(self->fieldsMutex_);
            return owed->handedOver;
        };
        if (leaveHandedOver()) {
            self->log("the leave was sent already", LogLevel::debug, __FILE__, "sendRequest(_:enqueueIfReconnecting:)");
            result.fulfill();
            return;
        }
        // Also behind requests queued before it that are still to be sent: a mute made as the
        // reconnect ends never goes out before the one the reconnect queued.
        const bool queuedBefore = !self->requestQueue_.empty() || self->flushing_;
        if ((self->connectionState().isReconnecting() || queuedBefore) && canEnqueue(request) && enqueueIfReconnecting) {
            self->log("queuing request while reconnecting, request: " + pelorix::textForm(request), LogLevel::debug,
                      __FILE__, "sendRequest(_:enqueueIfReconnecting:)");
            self->requestQueue_.push_back(std::move(request));
            result.fulfill();
            return;
        }
        if (const auto state = self->connectionState(); !state.isConnected()) {
            const bool leaving = self->isLeaving_ && self->isLeaving_();
            // The connection was lost and a reconnect is under way: the caller hears the failure and
            // the reconnect sends anew what it needs.
            const bool lost = state.isReconnecting() ||
                              (state.isDisconnected() && state.reason() &&
                               state.reason()->kind() == DisconnectReason::Kind::networkError) ||
                              (self->isReconnecting_ && self->isReconnecting_());
            self->log(leaving ? "not connected, the room is leaving: " + pelorix::textForm(request).substr(0, 60)
                      : lost  ? "not connected, the connection was lost: " + pelorix::textForm(request).substr(0, 60)
                              : std::string("not connected"),
                      leaving || lost ? LogLevel::debug : LogLevel::error, __FILE__,
                      "sendRequest(_:enqueueIfReconnecting:)");
            result.reject(SignalClientError::state("Not connected"));
            return;
        }
        std::string bytes;
        if (!request.IsInitialized() || !request.SerializeToString(&bytes)) {
            self->log("could not serialize data", LogLevel::error, __FILE__, "sendRequest(_:enqueueIfReconnecting:)");
            result.reject(InternalError::convert("Could not serialize data"));
            return;
        }
        std::shared_ptr<WebSocket> socket;
        Promise<void> sent;
        bool alreadyLeft = false;
        {
            // The socket, whether it was left, and the leave's send are one step: a clean-up takes
            // the socket either before it (and says the leave itself) or after it (and knows the
            // leave went, handed to the socket before its close).
            std::lock_guard lock(self->fieldsMutex_);
            socket = self->webSocket_;
            // A begun leave goes to its own socket only, never to a later session's.
            if (owed) {
                alreadyLeft = owed->handedOver;
                if (socket != owed->socket.lock()) socket = nullptr;
            }
            if (socket && request.has_leave() && !alreadyLeft) {
                alreadyLeft = self->leftSocket_.lock() == socket;
                self->leftSocket_ = socket;
                if (owed) owed->handedOver = true;
            }
            if (socket && !alreadyLeft) sent = socket->send(std::move(bytes));
        }
        if (socket && request.has_add_track()) self->unansweredAddTracks_[request.add_track().cid()] = request;
        if (alreadyLeft) {
            // One leave per session.
            self->log("the leave was sent already", LogLevel::debug, __FILE__, "sendRequest(_:enqueueIfReconnecting:)");
            result.fulfill();
            return;
        }
        if (!socket) {
            self->log("webSocket is nil", LogLevel::error, __FILE__, "sendRequest(_:enqueueIfReconnecting:)");
            result.reject(SignalClientError::state("WebSocket is nil"));
            return;
        }
        if (request.has_add_track()) {
            // An add-track the socket could not write (it ended meanwhile) is sent again by a resume,
            // like one whose answer the socket's end lost: its publish waits for that answer.
            std::weak_ptr<SignalClient> client = self;
            sent.recover(self->queue_, [client](std::exception_ptr error) {
                    if (auto owner = client.lock()) {
                        owner->log("the add-track was not written (" + errorDescription(error) +
                                       "): a resume asks again",
                                   LogLevel::debug, __FILE__, "sendRequest(_:enqueueIfReconnecting:)");
                    }
                }).pipe(result);
            return;
        }
        sent.pipe(result);
    });
    return result;
}

Promise<void> SignalClient::safeSend(const SignalRequest& request) {
    std::weak_ptr<SignalClient> weak = weak_from_this();
    return sendRequest(request, false).recover(queue_, [weak, request](std::exception_ptr error) {
        if (auto self = weak.lock()) {
            self->log("Failed to send queued request, request: " + pelorix::textForm(request) + " " + errorDescription(error),
                      LogLevel::warning, __FILE__, "sendQueuedRequests()");
        }
    });
}

Promise<void> SignalClient::sendQueuedRequests() {
    Promise<void> result;
    auto self = shared_from_this();
    requestDispatchQueue_->async([self, result] {
        // The add-track requests that the ended socket left unanswered go first, as they were sent
        // before anything queued since. Only those still waited for: an answer may have come.
        std::vector<SignalRequest> unanswered;
        for (auto& entry : std::exchange(self->unansweredAddTracks_, {})) {
            const std::string& cid = entry.first;
            const bool waited = self->state_.read([&](const State& s) {
                auto it = s.completersForAddTrack.find(cid);
                return it != s.completersForAddTrack.end() && it->second.isWaiting();
            });
            if (waited) unanswered.push_back(std::move(entry.second));
        }
        if (self->requestQueue_.empty() && unanswered.empty()) {
            self->log("No queued requests", LogLevel::debug, __FILE__, "sendQueuedRequests()");
            result.fulfill();
            return;
        }
        self->flushing_ = true;
        Promise<void> chain = Promise<void>::fulfilled();
        for (auto& request : unanswered) {
            self->log("[publish] asking again for the add-track the ended socket left unanswered, cid: " +
                          request.add_track().cid(),
                      LogLevel::debug, __FILE__, "sendQueuedRequests()");
            chain = chain.then(self->queue_, [self, request = std::move(request)] { return self->safeSend(request); });
        }
        const uint64_t cleanUps = self->cleanUps_;
        std::weak_ptr<SignalClient> weak = self;
        chain.then(self->requestDispatchQueue_, [weak, cleanUps, result] {
            if (auto client = weak.lock()) {
                client->flushQueuedRequests(cleanUps, result);
            } else {
                result.fulfill();
            }
        });
    });
    return result;
}

void SignalClient::flushQueuedRequests(uint64_t cleanUps, Promise<void> result) {
    // A clean-up since: what is queued now belongs to the next reconnect, which sends it.
    if (cleanUps != cleanUps_) {
        result.fulfill();
        return;
    }
    if (requestQueue_.empty()) {
        flushing_ = false;
        result.fulfill();
        return;
    }
    Promise<void> chain = Promise<void>::fulfilled();
    for (auto& request : std::exchange(requestQueue_, {})) {
        chain = chain.then(queue_, [weak = weak_from_this(), request = std::move(request)] {
            auto self = weak.lock();
            return self ? self->safeSend(request) : Promise<void>::fulfilled();
        });
    }
    // Then those queued while these went.
    chain.then(requestDispatchQueue_, [weak = weak_from_this(), cleanUps, result] {
        if (auto self = weak.lock()) {
            self->flushQueuedRequests(cleanUps, result);
        } else {
            result.fulfill();
        }
    });
}

// MARK: - Request builders

Promise<void> SignalClient::sendOffer(const platform::webrtc::RTCSessionDescription& offer) {
    log();
    SignalRequest request;
    *request.mutable_offer() = toPBType(offer);
    return sendRequest(std::move(request), true);
}

Promise<void> SignalClient::sendAnswer(const platform::webrtc::RTCSessionDescription& answer) {
    log();
    SignalRequest request;
    *request.mutable_answer() = toPBType(answer);
    return sendRequest(std::move(request), true);
}

Promise<void> SignalClient::sendCandidate(const platform::webrtc::RTCIceCandidate& candidate, SignalTarget target) {
    log("target: " + SignalTarget_Name(target));
    Promise<SignalRequest> built;
    platform::dispatch::DispatchQueue::main()->async([candidate, target, built] {
        try {
            SignalRequest request;
            request.mutable_trickle()->set_candidateinit(IceCandidate(candidate).toJsonString());
            request.mutable_trickle()->set_target(target);
            built.fulfill(std::move(request));
        } catch (...) {
            built.reject(std::current_exception());
        }
    });
    std::weak_ptr<SignalClient> weak = weak_from_this();
    return built.then(queue_, [weak](const SignalRequest& request) -> Promise<void> {
        auto self = weak.lock();
        if (!self) return Promise<void>::fulfilled();
        return self->sendRequest(request, true);
    });
}

Promise<void> SignalClient::sendMuteTrack(const std::string& trackSid, bool muted) {
    log("trackSid: " + trackSid + ", muted: " + (muted ? "true" : "false"));
    SignalRequest request;
    request.mutable_mute()->set_sid(trackSid);
    request.mutable_mute()->set_muted(muted);
    return sendRequest(std::move(request), true);
}

Promise<void> SignalClient::sendUpdateSubscription(const std::string& participantSid, const std::string& trackSid,
                                                   bool subscribed) {
    log();
    SignalRequest request;
    auto* subscription = request.mutable_subscription();
    subscription->add_track_sids(trackSid);
    subscription->set_subscribe(subscribed);
    auto* tracks = subscription->add_participant_tracks();
    tracks->set_participant_sid(participantSid);
    tracks->add_track_sids(trackSid);
    return sendRequest(std::move(request), true);
}

Promise<void> SignalClient::sendUpdateTrackSettings(const std::string& sid, const TrackSettings& settings) {
    log("sending track settings... sid: " + sid + ", settings: " + settings.description());
    SignalRequest request;
    auto* update = request.mutable_track_setting();
    update->add_track_sids(sid);
    update->set_disabled(!settings.enabled);
    update->set_quality(static_cast<pelorix::VideoQuality>(static_cast<int>(settings.videoQuality)));
    // Sides outside the wire's unsigned range are sent as 0.
    update->set_width(static_cast<uint32_t>(std::max<int32_t>(0, settings.dimensions.width)));
    update->set_height(static_cast<uint32_t>(std::max<int32_t>(0, settings.dimensions.height)));
    return sendRequest(std::move(request), true);
}

Promise<void> SignalClient::sendUpdateVideoLayers(const std::string& trackSid, const std::vector<VideoLayer>& layers) {
    log();
    SignalRequest request;
    request.mutable_update_layers()->set_track_sid(trackSid);
    for (const auto& layer : layers) *request.mutable_update_layers()->add_layers() = layer;
    return sendRequest(std::move(request), true);
}

Promise<void> SignalClient::sendUpdateSubscriptionPermission(
    bool allParticipants, const std::vector<std::shared_ptr<ParticipantTrackPermission>>& trackPermissions) {
    log();
    SignalRequest request;
    auto* permission = request.mutable_subscription_permission();
    permission->set_all_participants(allParticipants);
    for (const auto& p : trackPermissions) {
        if (!p) continue;
        auto* entry = permission->add_track_permissions();
        entry->set_participant_sid(p->participantSid);
        entry->set_all_tracks(p->allTracksAllowed);
        for (const auto& sid : p->allowedTrackSids) entry->add_track_sids(sid);
    }
    return sendRequest(std::move(request), true);
}

Promise<void> SignalClient::sendSyncState(const SessionDescription& answer, const std::optional<SessionDescription>& offer,
                                          const UpdateSubscription& subscription,
                                          const std::optional<std::vector<TrackPublishedResponse>>& publishTracks,
                                          const std::optional<std::vector<DataChannelInfo>>& dataChannels) {
    log();
    SignalRequest request;
    auto* sync = request.mutable_sync_state();
    *sync->mutable_answer() = answer;
    if (offer) *sync->mutable_offer() = *offer;
    *sync->mutable_subscription() = subscription;
    if (publishTracks) {
        for (const auto& t : *publishTracks) *sync->add_publish_tracks() = t;
    }
    if (dataChannels) {
        for (const auto& c : *dataChannels) *sync->add_data_channels() = c;
    }
    return sendRequest(std::move(request), true);
}

SignalRequest SignalClient::leaveRequest() {
    SignalRequest request;
    request.mutable_leave()->set_can_reconnect(false);
    request.mutable_leave()->set_reason(pelorix::CLIENT_INITIATED);
    return request;
}

Promise<void> SignalClient::sendLeave() {
    log();
    // Owed from now on: a clean-up that takes the socket before the send below has run (a connect
    // made at once after a disconnect cleans up without a reason) says the leave itself.
    std::shared_ptr<OwedLeave> owed;
    {
        std::lock_guard lock(fieldsMutex_);
        if (auto socket = webSocket_ ? webSocket_ : openingSocket_) {
            // A second leave for the same socket shares the first one's fate.
            if (owedLeave_ && owedLeave_->socket.lock() == socket) {
                owed = owedLeave_;
            } else {
                owed = std::make_shared<OwedLeave>();
                owed->socket = socket;
                owedLeave_ = owed;
            }
        }
    }
    return sendRequest(leaveRequest(), true, std::move(owed));
}

Promise<void> SignalClient::sendSimulate(const SimulateScenario& scenario) {
    log();
    SignalRequest request;
    auto* simulate = request.mutable_simulate();
    switch (scenario.kind()) {
        case SimulateScenario::Kind::speakerUpdate: {
            // Seconds beyond the wire's signed 32-bit range are clamped to it.
            int64_t s = std::clamp<int64_t>(scenario.seconds(), INT32_MIN, INT32_MAX);
            simulate->set_speaker_update(static_cast<int32_t>(s));
            break;
        }
        case SimulateScenario::Kind::nodeFailure:
            simulate->set_node_failure(true);
            break;
        case SimulateScenario::Kind::migration:
            simulate->set_migration(true);
            break;
        case SimulateScenario::Kind::serverLeave:
            simulate->set_server_leave(true);
            break;
    }
    return sendRequest(std::move(request), true);
}

// MARK: - Add-track exchange

Promise<TrackInfo> SignalClient::sendAddTrackRequest(SignalRequest request, const std::string& cid) {
    // The wait (and its 10 s) starts before the request is handed over, so an early answer counts.
    auto wait = prepareCompleter(cid);
    return sendRequest(std::move(request), true).then(queue_, [wait] { return wait; });
}

Promise<TrackInfo> SignalClient::prepareCompleter(const std::string& cid) {
    auto q = queue_;
    return state_.mutate([&](State& s) {
        auto it = s.completersForAddTrack.find(cid);
        if (it != s.completersForAddTrack.end()) {
            it->second.reset();
        } else {
            it = s.completersForAddTrack.emplace(cid, Completer<TrackInfo>()).first;
        }
        return it->second.wait(q, addTrackTimeout,
                               [] { return EngineError::timedOut("server didn't respond to addTrack request"); });
    });
}

void SignalClient::completeCompleter(const std::string& cid, const TrackInfo& trackInfo) {
    state_.mutate([&](State& s) {
        auto it = s.completersForAddTrack.find(cid);
        if (it == s.completersForAddTrack.end()) return;
        log("[publish] found the completer resolving...", LogLevel::debug, __FILE__, "completeCompleter(forAddTrackRequest:trackInfo:)");
        it->second.set(trackInfo);
    });
    std::weak_ptr<SignalClient> weak = weak_from_this();
    requestDispatchQueue_->async([weak, cid] {
        if (auto self = weak.lock()) self->unansweredAddTracks_.erase(cid);
    });
}

// MARK: - Keep-alive

void SignalClient::restartPingTimer() {
    std::shared_ptr<DispatchQueueTimer> oldPing, oldTimeout;
    std::optional<std::pair<int32_t, int32_t>> periods;
    {
        // The periods are read and the new timer stored in one step: a clean-up either comes first
        // (it ended the attempt the timer is made for, whose firings then do nothing) or after (it
        // drops the timer stored here).
        std::lock_guard lock(fieldsMutex_);
        oldPing = std::move(pingIntervalTimer_);
        oldTimeout = std::move(pingTimeoutTimer_);
        if (keepAlivePeriods_ && keepAlivePeriods_->timeout >= 1 && keepAlivePeriods_->interval >= 1) {
            periods = std::make_pair(keepAlivePeriods_->interval, keepAlivePeriods_->timeout);
            auto timer = std::make_shared<DispatchQueueTimer>(static_cast<double>(periods->first), queue_);
            std::weak_ptr<SignalClient> weak = weak_from_this();
            uint64_t attempt = attempt_.load();
            timer->setHandler([weak, attempt] {
                if (auto self = weak.lock()) self->onPingIntervalTimer(attempt);
            });
            timer->resume();
            pingIntervalTimer_ = std::move(timer);
        }
    }
    // Dropped outside the lock: a firing that is running takes it.
    oldPing.reset();
    oldTimeout.reset();
    if (!periods) return;
    log("ping/pong starting with interval: " + std::to_string(periods->first) + ", timeout: " + std::to_string(periods->second));
}

bool SignalClient::pingTimerRunning() const {
    std::lock_guard lock(fieldsMutex_);
    return pingIntervalTimer_ != nullptr;
}

void SignalClient::onPingIntervalTimer(uint64_t attempt) {
    int32_t timeout = 0;
    {
        std::lock_guard lock(fieldsMutex_);
        if (!keepAlivePeriods_ || !isCurrent(attempt)) return;
        timeout = keepAlivePeriods_->timeout;
    }
    std::weak_ptr<SignalClient> weak = weak_from_this();
    sendPing().then(queue_, [weak, attempt, timeout] {
        auto self = weak.lock();
        if (!self || !self->isCurrent(attempt)) return;
        std::lock_guard lock(self->fieldsMutex_);
        if (self->pingTimeoutTimer_) return;  // keeps running from the ping that armed it
        auto timer = std::make_shared<DispatchQueueTimer>(static_cast<double>(timeout), self->queue_);
        auto framesAtArming = std::make_shared<uint64_t>(self->framesRead_.load(std::memory_order_relaxed));
        timer->setHandler([weak, attempt, framesAtArming] {
            auto client = weak.lock();
            if (!client) return;
            // A pong that came behind responses the client has not handled yet waits unread in the
            // socket, since the client reads no faster than it handles: while frames still come in,
            // or the reads wait for the responses before them, the server is not silent, the client
            // is behind. The time-out then runs again.
            std::shared_ptr<ReadWindow> window;
            {
                std::lock_guard lock(client->fieldsMutex_);
                window = client->readWindow_;
            }
            const uint64_t framesNow = client->framesRead_.load(std::memory_order_relaxed);
            const bool framesCame = std::exchange(*framesAtArming, framesNow) != framesNow;
            if (framesCame || (window && window->holdsRead())) {
                client->log("ping/pong no pong read yet: the socket's reads wait for the responses before it",
                            LogLevel::debug, __FILE__, "onPingIntervalTimer()");
                return;
            }
            client->log("ping/pong timed out", LogLevel::error, __FILE__, "onPingIntervalTimer()");
            client->cleanUpIfCurrent(attempt, DisconnectReason::networkError(
                                                  std::make_exception_ptr(SignalClientError::serverPingTimedOut())));
        });
        timer->resume();
        self->pingTimeoutTimer_ = std::move(timer);
    });
}

bool SignalClient::pingTimeoutArmed() const {
    std::lock_guard lock(fieldsMutex_);
    return pingTimeoutTimer_ != nullptr;
}

Promise<void> SignalClient::sendPing() {
    log("ping/pong: sending...");
    SignalRequest request;
    request.set_ping(static_cast<int64_t>(std::floor(platform::dispatch::Clock::wallNow())));
    return sendRequest(std::move(request), true);
}

void SignalClient::onReceivedPong() {
    log("ping/pong received pong from server");
    std::shared_ptr<DispatchQueueTimer> timer;
    {
        std::lock_guard lock(fieldsMutex_);
        timer = std::move(pingTimeoutTimer_);
    }
}

}  // namespace pelorix::sdk
