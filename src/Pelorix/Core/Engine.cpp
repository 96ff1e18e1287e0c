#include "Pelorix/Core/Engine.h"

#include <algorithm>
#include <sstream>

#include "Pelorix/Extensions/WebRTCFactory.h"
#include "Pelorix/Extensions/SignallingConversions.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Support/ClientInfo.h"
#include "Pelorix/Extensions/RTCDescriptions.h"
#include "Pelorix/Support/ConnectivityListener.h"
#include "Pelorix/Support/Utils.h"
#include "Pelorix/Types/Errors.h"
#include "platform/dispatch/Clock.h"

namespace pelorix::sdk {

using platform::webrtc::RTCDataChannel;
using platform::webrtc::RTCDataChannelState;
using platform::webrtc::RTCIceCandidate;
using platform::webrtc::RTCPeerConnectionState;
using platform::webrtc::RTCSessionDescription;

namespace {

std::string modeText(const std::optional<ReconnectMode>& mode) {
    if (!mode) return "nil";
    return *mode == ReconnectMode::quick ? "quick" : "full";
}

std::string targetText(pelorix::SignalTarget target) {
    return target == pelorix::SUBSCRIBER ? "SUBSCRIBER" : target == pelorix::PUBLISHER ? "PUBLISHER"
                                                                                       : "UNRECOGNIZED(" + std::to_string(int(target)) + ")";
}

std::string channelLine(const std::shared_ptr<RTCDataChannel>& channel) {
    if (!channel) return "dataChannel.nil : nil";
    return "dataChannel." + channel->label() + " : " + std::to_string(channel->channelId());
}

std::string optionalText(const std::optional<std::string>& value) { return value ? *value : "nil"; }

// The error of a reconnect or connect that a clean-up has overtaken.
EngineError overtaken() { return EngineError::state("cancelled by a clean-up"); }

// The error of a reconnect attempt whose signalling connection closed under it.
SignalClientError signallingLostDuringReconnect() {
    return SignalClientError::state("the signalling connection was lost during the reconnect");
}

}  // namespace

// ----------------------------------------------------------------------------------------------
// State

std::string Engine::State::description() const {
    std::ostringstream os;
    os << "Engine.State(connectionState: " << connectionState.id() << ", url: " << optionalText(url)
       << ", token: " << (token ? "<redacted>" : "nil") << ", nextPreferredReconnectMode: "
       << modeText(nextPreferredReconnectMode) << ", reconnectMode: " << modeText(reconnectMode)
       << ", serverLeaveDuringAttempt: "
       << (serverLeaveDuringAttempt ? pelorix::DisconnectReason_Name(*serverLeaveDuringAttempt) : std::string("nil"))
       << ", serverReachedDuringAttempt: " << (serverReachedDuringAttempt ? "true" : "false")
       << ", connectStopwatch: " << connectStopwatch.description() << ", hasPublished: " << (hasPublished ? "true" : "false")
       << ", primaryTransportConnected: " << (primaryTransportConnectedCompleter.value() ? "true" : "false")
       << ", publisherTransportConnected: " << (publisherTransportConnectedCompleter.value() ? "true" : "false")
       << ")";
    return os.str();
}

// ----------------------------------------------------------------------------------------------
// Construction and end

Engine::Engine(Passkey, const ConnectOptions& connectOptions)
    : queue_(platform::dispatch::DispatchQueue::serial("PelorixSDK.engine")),
      state_([&] {
          State initial;
          initial.connectOptions = connectOptions;
          return initial;
      }()),
      signalClient_(SignalClient::make()),
      subscriberDC_(std::make_shared<DataChannelPair>(pelorix::SUBSCRIBER)),
      publisherDC_(std::make_shared<DataChannelPair>(pelorix::PUBLISHER)),
      blockProcessQueue_(platform::dispatch::DispatchQueue::serial("PelorixSDK.engine.pendingBlocks")) {}

std::shared_ptr<Engine> Engine::make(const ConnectOptions& connectOptions, ConnectivityListener* connectivityListener) {
    auto engine = std::make_shared<Engine>(Passkey{}, connectOptions);
    engine->log("sdk: " + std::string(clientVersion) + ", os: iOS(" + Utils::osVersionString() +
                    "), modelId: " + Utils::modelIdentifier().value_or("unknown"),
                LogLevel::debug, __FILE__, "make");

    std::weak_ptr<Engine> weak = engine;
    engine->state_.setOnMutate([weak](const State& newState, const State& oldState) {
        if (auto self = weak.lock()) self->onStateMutate(newState, oldState);
    });
    engine->subscriberDC_->setOnDataPacket([weak](const pelorix::DataPacket& packet) {
        if (auto self = weak.lock()) self->onDataPacket(packet);
    });

    engine->signalClient_->add(std::static_pointer_cast<SignalClientDelegate>(engine));
    engine->signalClient_->setLeavingCheck([weak] {
        auto self = weak.lock();
        return self && self->isLeaving();
    });
    engine->signalClient_->setReconnectingCheck([weak] {
        auto self = weak.lock();
        return self && self->state_.get(&State::connectionState).isReconnecting();
    });
    ConnectivityListener& listener = connectivityListener ? *connectivityListener : ConnectivityListener::shared();
    listener.add(std::static_pointer_cast<ConnectivityListenerDelegate>(engine));
    return engine;
}

// An engine let go without a disconnect (its room was released) closes its signalling socket, so the
// server does not keep a participant that nobody drives, and its peer connections: the transports
// close their connections when they are released with the engine.
Engine::~Engine() {
    if (!signalClient_->connectionState().isDisconnected()) signalClient_->cleanUp(std::nullopt);
    publisherDC_->close();
    subscriberDC_->close();
    log("", LogLevel::debug, __FILE__, "deinit");
}

std::shared_ptr<Transport> Engine::publisher() const {
    std::lock_guard lock(fieldsMutex_);
    return publisher_;
}

std::shared_ptr<Transport> Engine::subscriber() const {
    std::lock_guard lock(fieldsMutex_);
    return subscriber_;
}

bool Engine::subscriberPrimary() const {
    std::lock_guard lock(fieldsMutex_);
    return subscriberPrimary_;
}

std::shared_ptr<EngineRoomInterface> Engine::room() const {
    std::lock_guard lock(fieldsMutex_);
    return room_.lock();
}

void Engine::setRoom(std::weak_ptr<EngineRoomInterface> room) {
    std::lock_guard lock(fieldsMutex_);
    room_ = std::move(room);
}

void Engine::ensureSession(uint64_t session) const {
    if (session_.load() != session) throw overtaken();
}

// ----------------------------------------------------------------------------------------------
// State-change handler and deferred blocks

void Engine::onStateMutate(const State& newState, const State& oldState) {
    if (!(newState.connectionState == oldState.connectionState) || newState.reconnectMode != oldState.reconnectMode) {
        log("connectionState: " + oldState.connectionState.id() + " -> " + newState.connectionState.id() +
                ", reconnectMode: " + modeText(newState.reconnectMode),
            LogLevel::debug, __FILE__, "onStateMutate");
    }
    auto self = shared_from_this();
    notify([self, newState, oldState](EngineDelegate& delegate) { delegate.engineDidMutate(*self, newState, oldState); });
    std::weak_ptr<Engine> weak = self;
    blockProcessQueue_->async([weak, newState, oldState] {
        if (auto engine = weak.lock()) engine->processPendingBlocks(newState, oldState);
    });
}

void Engine::execute(Condition when, Condition removeWhen, std::function<void()> block) {
    State current = state_.readCopy();
    if (when(current, nullptr)) {
        log("[execution control] executing immediately...", LogLevel::debug, __FILE__, "execute");
        block();
        return;
    }
    std::weak_ptr<Engine> weak = weak_from_this();
    blockProcessQueue_->async([weak, when = std::move(when), removeWhen = std::move(removeWhen),
                               block = std::move(block)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        // A state write between the first check and this point has already been processed without
        // this entry: look again before storing it.
        if (when(self->state_.readCopy(), nullptr)) {
            self->log("[execution control] executing immediately...", LogLevel::debug, __FILE__, "execute");
            block();
            return;
        }
        self->log("[execution control] enqueuing entry...", LogLevel::debug, __FILE__, "execute");
        self->queuedBlocks_.push_back(ConditionalExecutionEntry{std::move(when), std::move(removeWhen), std::move(block)});
    });
}

void Engine::processPendingBlocks(const State& newState, const State& oldState) {
    if (queuedBlocks_.empty()) return;
    log("[execution control] processing pending entries (" + std::to_string(queuedBlocks_.size()) + ")...",
        LogLevel::debug, __FILE__, "processPendingBlocks");
    // Each entry is looked at once; the finished ones are removed together afterwards, keeping the
    // order of the rest.
    std::vector<bool> finished(queuedBlocks_.size(), false);
    for (size_t i = 0; i < queuedBlocks_.size(); ++i) {
        auto& entry = queuedBlocks_[i];
        if (entry.removeCondition(newState, &oldState)) {
            finished[i] = true;
        } else if (entry.executeCondition(newState, &oldState)) {
            log("[execution control] condition matching block...", LogLevel::debug, __FILE__, "processPendingBlocks");
            entry.block();
            finished[i] = true;
        }
    }
    size_t index = 0;
    auto tail = std::stable_partition(queuedBlocks_.begin(), queuedBlocks_.end(),
                                      [&](const ConditionalExecutionEntry&) { return !finished[index++]; });
    queuedBlocks_.erase(tail, queuedBlocks_.end());
}

// ----------------------------------------------------------------------------------------------
// Clean-up

void Engine::beginLeaving() {
    std::lock_guard lock(connectMutex_);
    state_.mutate([this](State& s) {
        // In the same write as the flag: a connect or reconnect step that runs after it finds
        // itself ended, and one that ran before it is ended by the clean-up that follows.
        session_.fetch_add(1);
        s.leaving = true;
    });
    cancelledThrough_ = connectsBegun_;
}

bool Engine::connectUnderWay() const {
    std::lock_guard lock(connectMutex_);
    if (!connectsStarting_.empty() && *connectsStarting_.rbegin() > cancelledThrough_) return true;
    const uint64_t connect = connectSession_.load();
    return connect != kNoConnect && connect == session_.load();
}

bool Engine::connectBegunSinceLeaving() const {
    std::lock_guard lock(connectMutex_);
    return connectsBegun_ > cancelledThrough_;
}

bool Engine::isLeaving() const {
    return state_.read([](const State& s) {
        if (s.leaving) return true;
        const auto& reason = s.connectionState.reason();
        return s.connectionState.isDisconnected() && reason && reason->kind() == DisconnectReason::Kind::user;
    });
}

Promise<void> Engine::cleanUp(const std::optional<DisconnectReason>& reason, bool isFullReconnect,
                              std::function<Promise<void>()> roomSteps) {
    return beginCleanUp(reason, isFullReconnect, std::move(roomSteps)).finished;
}

EngineCleanUp Engine::beginCleanUp(const std::optional<DisconnectReason>& reason, bool isFullReconnect,
                                   std::function<Promise<void>()> roomSteps) {
    auto self = shared_from_this();
    // Held from before the session moves on until this clean-up is recorded: a connect that finds
    // itself ended by it and waits for the clean-ups begun so far waits for this one too.
    std::lock_guard lock(cleanUpMutex_);
    uint64_t session = 0;
    state_.mutate([&](State& s) {
        // A connect or reconnect under way no longer owns the engine. This comes before the resets:
        // a wait that they fail wakes its chain on another thread at once, and that chain must
        // already see the new session, or it cleans up again over this clean-up's reason.
        session = isFullReconnect ? session_.load() : session_.fetch_add(1) + 1;
        s.primaryTransportConnectedCompleter.reset();
        s.publisherTransportConnectedCompleter.reset();
        State fresh;
        fresh.connectOptions = s.connectOptions;
        if (isFullReconnect) {
            fresh.url = s.url;
            fresh.token = s.token;
            fresh.nextPreferredReconnectMode = s.nextPreferredReconnectMode;
            fresh.reconnectMode = s.reconnectMode;
            fresh.connectionState = s.connectionState;
        } else {
            fresh.connectionState = ConnectionState::disconnected(reason);
        }
        s = std::move(fresh);
    });
    if (!isFullReconnect && reason && reason->kind() != DisconnectReason::Kind::user &&
        reason->kind() != DisconnectReason::Kind::networkError) {
        endedByServer_.emplace(session - 1, *reason);
    }
    signalClient_->cleanUp(reason);

    // Runs after every earlier clean-up, whatever their outcome.
    Promise<void> mine = lastCleanUp_.recover(queue_, [](std::exception_ptr) {})
                             .then(queue_, [self] { return self->cleanUpRTC(); })
                             .then(queue_, [self] { return self->eventsQueuedSoFarHandled(); })
                             .then(queue_, [roomSteps = std::move(roomSteps)] {
                                 return roomSteps ? roomSteps() : Promise<void>::fulfilled();
                             });
    lastCleanUp_ = mine;
    return EngineCleanUp{mine, session};
}

Promise<void> Engine::eventsQueuedSoFarHandled() {
    // The signalling client's events go first: handling one of them may hand the room more work,
    // but never queues an event of the engine's.
    log("waiting for the events queued so far to reach the observers", LogLevel::debug, __FILE__, "cleanUp");
    auto self = shared_from_this();
    Promise<void> signalled;
    signalClient_->multicastQueue()->async([signalled] { signalled.fulfill(); });
    return signalled.then(queue_, [self] {
        Promise<void> notified;
        self->multicastQueue()->async([notified] { notified.fulfill(); });
        return notified;
    });
}

Promise<void> Engine::settledCleanUps() {
    std::lock_guard lock(cleanUpMutex_);
    // Settled already when nothing is under way, so a caller can tell that at once.
    if (!lastCleanUp_.isPending()) return Promise<void>::fulfilled();
    return lastCleanUp_.recover(queue_, [](std::exception_ptr) {});
}

Promise<void> Engine::cleanUpRTC() {
    auto self = shared_from_this();
    return Promise<void>::fulfilled()
        .then(queue_, [self] { return all(self->queue_, {self->publisherDC_->close(), self->subscriberDC_->close()}); })
        .then(queue_, [self] {
            auto closing = std::make_shared<std::pair<std::shared_ptr<Transport>, std::shared_ptr<Transport>>>(
                self->publisher(), self->subscriber());
            std::vector<Promise<void>> closes;
            if (closing->first) closes.push_back(closing->first->close());
            if (closing->second) closes.push_back(closing->second->close());
            return all(self->queue_, std::move(closes)).then(self->queue_, [self, closing] {
                {
                    std::lock_guard lock(self->fieldsMutex_);
                    // Only the transports closed here are dropped.
                    if (self->publisher_ == closing->first) self->publisher_.reset();
                    if (self->subscriber_ == closing->second) self->subscriber_.reset();
                }
                self->state_.mutate([](State& s) { s.hasPublished = false; });
            });
        });
}

Promise<void> Engine::publisherShouldNegotiate() {
    log("", LogLevel::debug, __FILE__, "publisherShouldNegotiate");
    std::weak_ptr<Engine> weak = weak_from_this();
    return Promise<void>::fulfilled().then(queue_, [weak] {
        auto self = weak.lock();
        auto publisher = self ? self->publisher() : nullptr;
        if (!publisher) throw EngineError::state("self or publisher is nil");
        self->state_.mutate([](State& s) { s.hasPublished = true; });
        publisher->negotiate();
    });
}

// ----------------------------------------------------------------------------------------------
// Connect sequence

Promise<void> Engine::connect(const std::string& url, const std::string& token,
                              const std::optional<ConnectOptions>& connectOptions, const Promise<void>& after,
                              std::function<void()> beforeItsCleanUp) {
    if (connectOptions && !(state_.get(&State::connectOptions) == *connectOptions)) {
        state_.mutate([&](State& s) { s.connectOptions = *connectOptions; });
    }
    auto room = this->room();
    if (!room) return Promise<void>::rejected(EngineError::state("Room is nil"));

    auto self = shared_from_this();
    // Until `connecting` is set below the state stays disconnected: the connect's number among
    // those starting tells a disconnect in that time that there is a connect to end.
    uint64_t number = 0;
    {
        std::lock_guard lock(connectMutex_);
        number = ++connectsBegun_;
        connectsStarting_.insert(number);
    }
    if (!after.isPending()) return startConnect(url, token, number, std::move(beforeItsCleanUp));
    // The clean-up of a disconnect made before this connect is still to come, and would end the
    // session this connect's own clean-up starts: the connect begins that clean-up once the
    // disconnect has finished. Until then it is starting, so a disconnect made meanwhile ends it.
    log("waiting for the last disconnect to finish", LogLevel::debug, __FILE__, "connect");
    return after.recover(queue_, [](std::exception_ptr) {})
        .then(queue_, [self, url, token, number, beforeItsCleanUp = std::move(beforeItsCleanUp)] {
            return self->startConnect(url, token, number, beforeItsCleanUp);
        });
}

Promise<void> Engine::startConnect(const std::string& url, const std::string& token, uint64_t number,
                                   const std::function<void()>& beforeItsCleanUp) {
    auto room = this->room();
    if (!room) {
        std::lock_guard lock(connectMutex_);
        connectsStarting_.erase(number);
        return Promise<void>::rejected(EngineError::state("Room is nil"));
    }
    auto self = shared_from_this();
    if (beforeConnectCleansUp_) beforeConnectCleansUp_();
    EngineCleanUp started;
    {
        std::lock_guard lock(connectMutex_);
        connectsStarting_.erase(number);
        if (number <= cancelledThrough_) {
            // A disconnect came before this connect's clean-up and has cleaned up (or is cleaning
            // up) itself: the connect leaves the engine alone, to that disconnect or to a connect
            // begun after it.
            log("a disconnect came while the connect was starting", LogLevel::debug, __FILE__, "connect");
            return Promise<void>::rejected(overtaken());
        }
        if (beforeItsCleanUp) {
            try {
                beforeItsCleanUp();
            } catch (...) {
                return Promise<void>::rejected(std::current_exception());
            }
        }
        // The room's clean-up resets the engine state at once (a new session); a later clean-up
        // ends this connect's ownership of the engine.
        // The session is the one this connect's own clean-up started, never read from the shared
        // counter, which a clean-up on another thread may have moved on in between.
        started = room->beginCleanUp(std::nullopt, false);
        connectSession_.store(started.session);
    }
    Promise<void> cleaned = started.finished;
    const uint64_t session = started.session;
    if (session == 0) {
        return Promise<void>::rejected(EngineError::state("Room did not clean up the engine"));
    }
    // The connect is over (either way): it no longer marks a connect under way.
    auto ended = [self, session] {
        uint64_t mine = session;
        self->connectSession_.compare_exchange_strong(mine, kNoConnect);
    };

    return cleaned
        .then(queue_,
              [self, session] {
                  self->state_.mutate([&](State& s) {
                      if (self->session_.load() != session) throw overtaken();
                      s.connectionState = ConnectionState::connecting();
                  });
              })
        .then(queue_, [self, url, token, session] { return self->fullConnectSequence(url, token, session); })
        .then(queue_,
              [self, url, token, session, ended] {
                  self->log("Connect sequence completed", LogLevel::debug, __FILE__, "connect");
                  self->state_.mutate([&](State& s) {
                      if (self->session_.load() != session) throw overtaken();
                      s.url = url;
                      // A token the server handed over during the connect (right after its join
                      // response, say) replaces the one the connect began with.
                      if (!s.token) s.token = token;
                      s.connectionState = ConnectionState::connected();
                  });
                  ended();
              })
        .recover(queue_, [self, session, ended](std::exception_ptr error) -> Promise<void> {
            ended();
            if (self->session_.load() != session) return self->failConnect(session, error);
            // A connect whose socket closed fails at once, while what the signalling client
            // received before the close may still be on its way to the observers: a server's leave
            // among it owns the outcome (its reason, and no clean-up of ours over it), so the
            // failure waits for those events first.
            self->log("the connect failed: the events the signalling client queued before are handled first",
                      LogLevel::debug, __FILE__, "connect");
            Promise<void> signalled;
            self->signalClient_->multicastQueue()->async([signalled] { signalled.fulfill(); });
            return signalled.then(self->queue_, [self, session, error] { return self->failConnect(session, error); });
        });
}

Promise<void> Engine::failConnect(uint64_t session, std::exception_ptr error) {
    // Only the connect that still owns the engine cleans up. One that a clean-up (a disconnect, a
    // newer connect, a server's leave) has ended leaves the state of that clean-up alone, and fails
    // as cancelled at whatever step it was (the socket closed under it, a wait reset or a step that
    // found the engine taken), or with the leave's reason when a server's leave ended it.
    // Either way the promise settles only once the clean-up has finished (the connect's own, or
    // every one begun so far): a caller that connects again as soon as this one fails finds the
    // room empty, not still holding the participants of the failed session.
    Promise<void> cleaned;
    if (session_.load() != session) {
        error = std::make_exception_ptr(overtaken());
        {
            // Ended by a server's leave: the connect fails with the leave's reason.
            std::lock_guard lock(cleanUpMutex_);
            if (endedByServer_ && endedByServer_->first == session) {
                error = std::make_exception_ptr(SignalClientError::close(
                    "the server asked to leave, reason: " + std::string(endedByServer_->second.caseName())));
            }
        }
        cleaned = settledCleanUps();
    } else if (auto room = this->room()) {
        // The server may have admitted the participant already (its join response came, and the
        // others heard it join): it is told that the participant leaves, or the others would see it
        // until the server gave up waiting for a resume. The clean-up below says the leave on the
        // socket before it closes it.
        if (signalClient_->connectionState().isConnected()) {
            log("the connect failed after the server admitted it: sending the leave", LogLevel::debug, __FILE__,
                "connect");
            signalClient_->sendLeave().catchError(queue_, [](std::exception_ptr) {});
        }
        cleaned = room->beginCleanUp(DisconnectReason::networkError(error), false).finished;
    } else {
        cleaned = Promise<void>::fulfilled();
    }
    return cleaned.recover(queue_, [](std::exception_ptr) {}).then(queue_, [error] {
        return Promise<void>::rejected(error);
    });
}

Promise<void> Engine::fullConnectSequence(const std::string& url, const std::string& token, uint64_t session) {
    auto room = this->room();
    if (!room) return Promise<void>::rejected(EngineError::state("Room is nil"));
    auto self = shared_from_this();
    State current = state_.readCopy();
    const bool adaptiveStream = room->roomOptions().adaptiveStream();

    if (beforeSignalConnects_) beforeSignalConnects_();
    // A clean-up moves the session on before it cleans up the signalling client: a socket is opened
    // only for a session that is still this one, or the clean-up that ended it would be overtaken
    // by a socket nobody closes.
    return signalClient_->connect(url, token, current.connectOptions, current.reconnectMode, adaptiveStream,
                                  [self, session] { return self->session_.load() == session; })
        .then(queue_,
              [self, session] {
                  self->ensureSession(session);
                  self->state_.mutate([](State& s) {
                      if (s.connectionState.isReconnecting()) s.serverReachedDuringAttempt = true;
                  });
                  return self->signalClient_->waitForJoinResponse(self->queue_, joinResponseTimeout, [] {
                      return SignalClientError::timedOut("failed to receive join response");
                  });
              })
        .then(queue_,
              [self, session](const pelorix::JoinResponse& joinResponse) {
                  self->ensureSession(session);
                  self->state_.mutate([](State& s) { s.connectStopwatch.split("signal"); });
                  return self->configureTransports(joinResponse, session);
              })
        .then(queue_,
              [self, session] {
                  self->ensureSession(session);
                  return self->signalClient_->resumeResponseQueue();
              })
        .then(queue_,
              [self, session] {
                  self->ensureSession(session);
                  return self->state_.mutate([&](State& s) {
                      // A rejoin whose socket has closed already cannot connect (see the signalling
                      // state event, which fails a wait that began before the close).
                      if (s.connectionState.isReconnecting() && !self->signalClient_->connectionState().isConnected()) {
                          throw signallingLostDuringReconnect();
                      }
                      if (s.refusedOffer) std::rethrow_exception(s.refusedOffer);
                      return s.primaryTransportConnectedCompleter.wait(self->queue_, primaryTransportConnectTimeout, [] {
                          return TransportError::timedOut("primary transport didn't connect");
                      });
                  });
              })
        .then(queue_, [self] {
            Stopwatch stopwatch = self->state_.mutate([](State& s) {
                s.connectStopwatch.split("engine");
                return s.connectStopwatch;
            });
            self->log(stopwatch.description(), LogLevel::debug, __FILE__, "fullConnectSequence");
        });
}

Promise<void> Engine::configureTransports(const pelorix::JoinResponse& joinResponse, uint64_t session) {
    auto self = shared_from_this();
    return Promise<void>::fulfilled().then(queue_, [self, joinResponse, session] {
        self->log("configuring transports...", LogLevel::debug, __FILE__, "configureTransports");
        auto room = self->room();
        if (!room) throw EngineError::state("Room is nil");
        self->ensureSession(session);
        if (self->publisher() || self->subscriber()) {
            self->log("transports already configured", LogLevel::debug, __FILE__, "configureTransports");
            return;
        }
        const bool subscriberPrimary = joinResponse.subscriber_primary();
        {
            std::lock_guard lock(self->fieldsMutex_);
            self->subscriberPrimary_ = subscriberPrimary;
        }
        self->log(std::string("subscriberPrimary: ") + (subscriberPrimary ? "true" : "false"), LogLevel::debug, __FILE__,
                  "configureTransports");

        const ConnectOptions options = self->state_.get(&State::connectOptions);
        auto config = copyConfiguration(*options.rtcConfiguration());
        if (config->iceServers.empty()) {
            for (const auto& server : joinResponse.ice_servers()) config->iceServers.push_back(toRTCType(server));
        }
        if (joinResponse.client_configuration().force_relay() == pelorix::ClientConfigSetting::ENABLED) {
            config->iceTransportPolicy = platform::webrtc::RTCIceTransportPolicy::relay;
        }
        const bool reportStats = room->roomOptions().reportStats();

        auto delegate = std::static_pointer_cast<TransportDelegate>(self);
        auto subscriber = Transport::create(*config, pelorix::SUBSCRIBER, subscriberPrimary, delegate, reportStats);
        auto publisher = Transport::create(*config, pelorix::PUBLISHER, !subscriberPrimary, delegate, reportStats);

        // Held weakly: the publisher lives inside the engine.
        std::weak_ptr<Engine> weak = self;
        publisher->setOnOffer([weak](const RTCSessionDescription& offer) -> Promise<void> {
            auto engine = weak.lock();
            if (!engine) return Promise<void>::rejected(EngineError::state("self is nil"));
            engine->log("publisher onOffer " + sdpSummary(offer), LogLevel::debug, __FILE__, "configureTransports");
            return engine->signalClient_->sendOffer(offer);
        });

        auto reliable = publisher->dataChannel("_reliable", createDataChannelConfiguration(true, -1));
        auto lossy = publisher->dataChannel("_lossy", createDataChannelConfiguration(true, 0));
        self->publisherDC_->setReliable(reliable);
        self->publisherDC_->setLossy(lossy);
        self->log(channelLine(reliable), LogLevel::debug, __FILE__, "configureTransports");
        self->log(channelLine(lossy), LogLevel::debug, __FILE__, "configureTransports");

        {
            std::lock_guard lock(self->fieldsMutex_);
            self->subscriber_ = subscriber;
            self->publisher_ = publisher;
        }
        // Queued behind this task, so it finds the publisher stored.
        if (!subscriberPrimary) {
            self->publisherShouldNegotiate().catchError(self->queue_, [weak](std::exception_ptr error) {
                if (auto engine = weak.lock())
                    engine->log("publisherShouldNegotiate failed: " + errorDescription(error), LogLevel::error, __FILE__,
                                "configureTransports");
            });
        }
    });
}

// ----------------------------------------------------------------------------------------------
// Signalling events

bool Engine::signalClient(SignalClient&, const SignalClient::State& newState, const SignalClient::State& oldState) {
    if (!newState.connectionState.isDisconnected() || oldState.connectionState.isDisconnected()) return true;
    const auto& reason = newState.connectionState.reason();
    if (!reason || reason->kind() != DisconnectReason::Kind::networkError) return true;
    ConnectionState engineState = state_.get(&State::connectionState);
    if (engineState.isConnected()) {
        log("[reconnect] starting, reason: socket network error. connectionState: " + engineState.id(), LogLevel::debug,
            __FILE__, "signalClient");
        startReconnect();
    } else if (engineState.isReconnecting()) {
        // The socket of a rejoin is gone, and the session it joined with it: the attempt fails now
        // instead of waiting out its primary transport's limit.
        state_.mutate([](State& s) {
            if (s.connectionState.isReconnecting() && s.reconnectMode == ReconnectMode::full) {
                s.primaryTransportConnectedCompleter.fail(std::make_exception_ptr(signallingLostDuringReconnect()));
            }
        });
    }
    return true;
}

bool Engine::signalClientDidReceiveOffer(SignalClient&, const RTCSessionDescription& offer) {
    log("received offer, creating & sending answer...", LogLevel::debug, __FILE__, "signalClientDidReceiveOffer");
    // The user's disconnect has begun: the connection is about to close, an answer would only fail.
    if (isLeaving()) {
        log("not answering the offer: the room is leaving", LogLevel::debug, __FILE__, "signalClientDidReceiveOffer");
        return true;
    }
    auto subscriber = this->subscriber();
    if (!subscriber) {
        log("failed to send answer, subscriber is nil", LogLevel::error, __FILE__, "signalClientDidReceiveOffer");
        return true;
    }
    if (const size_t sections = mediaSectionCount(offer.sdp); sections > maxRemoteMediaSections) {
        refuseOffer(sections);
        return true;
    }
    auto self = shared_from_this();
    uint64_t number = 0;
    Promise<void> earlier;
    Promise<void> mine;
    {
        std::lock_guard lock(answerMutex_);
        number = ++offersReceived_;
        earlier = lastAnswer_;
        lastAnswer_ = mine;
    }
    earlier.recover(queue_, [](std::exception_ptr) {})
        .then(queue_,
              [self, subscriber, offer, number] {
                  if (!self->isLatestOffer(number)) {
                      self->log("a newer offer came before this one was answered: only the newer one is answered",
                                LogLevel::debug, __FILE__, "signalClientDidReceiveOffer");
                      throw EngineError::state("the offer was followed by a newer one");
                  }
                  return subscriber->setRemoteDescription(offer);
              })
        .then(queue_, [subscriber] { return subscriber->createAnswer(); })
        .then(queue_, [subscriber](const RTCSessionDescription& answer) { return subscriber->setLocalDescription(answer); })
        .then(queue_,
              [self, subscriber](const RTCSessionDescription& answer) {
                  // A full reconnect may have replaced the subscriber while this answer was made: the
                  // answer of the closed connection must not reach the new session, whose own offer
                  // it would spoil.
                  if (self->subscriber() != subscriber) throw EngineError::state("subscriber was replaced");
                  if (self->isLeaving()) throw EngineError::state("the room is leaving");
                  return self->signalClient_->sendAnswer(answer);
              })
        .then(queue_, [self] { self->log("answer sent to signal", LogLevel::debug, __FILE__, "signalClientDidReceiveOffer"); })
        .catchError(queue_, [self, number](std::exception_ptr error) {
            // An answer under way when the leave began fails with the closing connection, and one
            // overtaken by a newer offer is not needed: no fault either way.
            const bool leaving = self->isLeaving();
            const bool overtaken = !self->isLatestOffer(number);
            self->log(std::string(leaving     ? "answer dropped, the room is leaving: "
                                  : overtaken ? "answer dropped, a newer offer came: "
                                              : "failed to send answer, error: ") +
                          errorDescription(error),
                      leaving || overtaken ? LogLevel::debug : LogLevel::error, __FILE__, "signalClientDidReceiveOffer");
        })
        .always(queue_, [mine] { mine.fulfill(); });
    return true;
}

void Engine::refuseOffer(size_t sections) {
    const std::string text = "refused the server's offer of " + std::to_string(sections) +
                             " media sections: a subscriber takes at most " + std::to_string(maxRemoteMediaSections);
    log(text, LogLevel::error, __FILE__, "signalClientDidReceiveOffer");
    // The earlier description stays. A primary subscriber cannot connect without an answer: the
    // connect waiting for it, or about to, fails now rather than at its limit.
    if (!subscriberPrimary()) return;
    auto error = std::make_exception_ptr(EngineError::webRTC(text));
    state_.mutate([&](State& s) {
        if (s.connectionState.isConnected()) return;
        s.refusedOffer = error;
        s.primaryTransportConnectedCompleter.fail(error);
    });
}

bool Engine::isLatestOffer(uint64_t number) {
    std::lock_guard lock(answerMutex_);
    return number == offersReceived_;
}

bool Engine::signalClientDidReceiveAnswer(SignalClient&, const RTCSessionDescription& answer) {
    auto publisher = this->publisher();
    if (!publisher) {
        log("publisher is nil", LogLevel::error, __FILE__, "signalClientDidReceiveAnswer");
        return true;
    }
    if (isLeaving()) {
        log("not applying the answer: the room is leaving", LogLevel::debug, __FILE__, "signalClientDidReceiveAnswer");
        return true;
    }
    auto self = shared_from_this();
    publisher->setRemoteDescription(answer).catchError(queue_, [self](std::exception_ptr error) {
        const bool leaving = self->isLeaving();  // the publisher was closed in between
        self->log(std::string(leaving ? "answer dropped, the room is leaving: "
                                      : "failed to set remote description, error: ") +
                      errorDescription(error),
                  leaving ? LogLevel::debug : LogLevel::error, __FILE__, "signalClientDidReceiveAnswer");
    });
    return true;
}

bool Engine::signalClient(SignalClient&, const RTCIceCandidate& candidate, pelorix::SignalTarget target) {
    auto transport = target == pelorix::SUBSCRIBER ? subscriber() : publisher();
    if (!transport) {
        // A candidate the server sent while the leave crossed it finds the transports already
        // cleaned up; that is no fault. Without a leave a missing transport is one.
        const bool leaving = isLeaving();
        log(std::string(leaving ? "candidate dropped, the room is leaving: " : "") +
                "failed to add ice candidate, transport is nil for target: " + targetText(target),
            leaving ? LogLevel::debug : LogLevel::error, __FILE__, "signalClient");
        return true;
    }
    auto self = shared_from_this();
    transport->addIceCandidate(candidate).catchError(queue_, [self, target](std::exception_ptr error) {
        const bool leaving = self->isLeaving();  // the transport was closed in between
        self->log(std::string(leaving ? "candidate dropped, the room is leaving: " : "") +
                      "failed to add ice candidate for transport: Transport(" + targetText(target) +
                      "), error: " + errorDescription(error),
                  leaving ? LogLevel::debug : LogLevel::error, __FILE__, "signalClient");
    });
    return true;
}

bool Engine::signalClientDidUpdateToken(SignalClient&, const std::string& token) {
    state_.mutate([&](State& s) { s.token = token; });
    return true;
}

// ----------------------------------------------------------------------------------------------
// Transport events

void Engine::transportDidUpdate(Transport& transport, RTCPeerConnectionState state) {
    log("target: " + targetText(transport.target) + ", state: " + description(state), LogLevel::debug, __FILE__,
        "transportDidUpdate");
    const bool connected = state == RTCPeerConnectionState::connected;
    auto value = connected ? std::optional<std::monostate>(std::monostate{}) : std::nullopt;
    if (transport.primary) state_.mutate([&](State& s) { s.primaryTransportConnectedCompleter.set(value); });
    if (transport.target == pelorix::PUBLISHER) state_.mutate([&](State& s) { s.publisherTransportConnectedCompleter.set(value); });

    State current = state_.readCopy();
    if (!current.connectionState.isConnected()) return;
    const bool matters = transport.primary || (current.hasPublished && transport.target == pelorix::PUBLISHER);
    if (!matters) return;
    if (state == RTCPeerConnectionState::disconnected || state == RTCPeerConnectionState::failed) {
        log("[reconnect] starting, reason: transport disconnected or failed", LogLevel::debug, __FILE__, "transportDidUpdate");
        startReconnect();
    }
}

void Engine::transportDidGenerate(Transport& transport, const RTCIceCandidate& candidate) {
    log("didGenerate iceCandidate", LogLevel::debug, __FILE__, "transportDidGenerate");
    // Once the room is leaving, the signalling connection is about to close (or has closed) and
    // the transports with it: a candidate would only fail to go out.
    if (isLeaving()) {
        log("not sending the candidate: the room is leaving", LogLevel::debug, __FILE__, "transportDidGenerate");
        return;
    }
    // While the signalling connection is down the candidate cannot go out. It is stale by the time
    // the connection is back: the reconnect restarts ICE (or makes new transports), and the new
    // candidates go out then.
    auto signallingDown = [this] {
        const auto state = signalClient_->connectionState();
        if (state.isConnected()) return false;
        // Between a reconnect's attempts the client's state holds the last attempt's end.
        return state.isReconnecting() ||
               (state.isDisconnected() && state.reason() &&
                state.reason()->kind() == DisconnectReason::Kind::networkError) ||
               state_.get(&State::connectionState).isReconnecting();
    };
    if (signallingDown()) {
        log("candidate dropped: the signalling connection is down, the reconnect gathers anew", LogLevel::debug,
            __FILE__, "transportDidGenerate");
        return;
    }
    auto self = shared_from_this();
    signalClient_->sendCandidate(candidate, transport.target)
        .catchError(queue_, [self, signallingDown](std::exception_ptr error) {
            const bool leaving = self->isLeaving();
            const bool down = signallingDown();
            self->log(std::string(leaving ? "candidate dropped, the room is leaving: "
                                  : down  ? "candidate dropped, the signalling connection went down: "
                                          : "Failed to send candidate, error: ") +
                          errorDescription(error),
                      leaving || down ? LogLevel::debug : LogLevel::error, __FILE__, "transportDidGenerate");
        });
}

void Engine::transportDidOpen(Transport& transport, const std::shared_ptr<RTCDataChannel>& dataChannel) {
    if (!dataChannel) return;
    const std::string label = dataChannel->label();
    log("Server opened data channel " + label + "(" + description(dataChannel->readyState()) + ")", LogLevel::debug,
        __FILE__, "transportDidOpen");
    // The server opens its channels on the subscriber connection whichever transport is primary.
    if (transport.target != pelorix::SUBSCRIBER) return;
    if (label == "_reliable") {
        subscriberDC_->setReliable(dataChannel);
    } else if (label == "_lossy") {
        subscriberDC_->setLossy(dataChannel);
    } else {
        log("Unknown data channel label " + label, LogLevel::warning, __FILE__, "transportDidOpen");
    }
}

void Engine::transportDidAdd(Transport& transport, const std::shared_ptr<platform::webrtc::RTCMediaStreamTrack>& track,
                             const std::vector<std::shared_ptr<platform::webrtc::RTCMediaStream>>& streams) {
    log("did add track", LogLevel::debug, __FILE__, "transportDidAdd");
    if (transport.target != pelorix::SUBSCRIBER) return;
    std::weak_ptr<Engine> weak = weak_from_this();
    // A track kept until the engine is connected belongs to the session it arrived in: a clean-up
    // since then has dropped that session's participants, and the track must not bring one back
    // (nor reach the session of a later connect).
    const uint64_t session = session_.load();
    execute([](const State& s, const State*) { return s.connectionState.isConnected(); },
            [](const State& s, const State*) { return s.connectionState.isDisconnected(); },
            [weak, track, streams, session] {
                auto self = weak.lock();
                if (!self || self->session_.load() != session) return;
                self->notify([self, track, streams](EngineDelegate& d) { d.engineDidAddTrack(*self, track, streams); });
            });
}

void Engine::transportDidRemove(Transport& transport, const std::shared_ptr<platform::webrtc::RTCMediaStreamTrack>& track) {
    if (transport.target != pelorix::SUBSCRIBER) return;
    auto self = shared_from_this();
    notify([self, track](EngineDelegate& d) { d.engineDidRemoveTrack(*self, track); });
}

void Engine::transportShouldNegotiate(Transport&) {}

void Engine::transportDidGenerateStats(Transport&, const std::vector<TrackStats>& stats, pelorix::SignalTarget target) {
    auto self = shared_from_this();
    notify([self, stats, target](EngineDelegate& d) { d.engineDidGenerateStats(*self, stats, target); });
}

// ----------------------------------------------------------------------------------------------
// Connectivity

void Engine::connectivityListener(ConnectivityListener&, bool) {}

void Engine::connectivityListenerDidSwitch(ConnectivityListener&, const platform::network::NWPath& path) {
    log("didSwitch path: " + path.description(), LogLevel::debug, __FILE__, "connectivityListenerDidSwitch");
    if (state_.get(&State::connectionState).isConnected()) {
        log("[reconnect] starting, reason: network path changed", LogLevel::debug, __FILE__, "connectivityListenerDidSwitch");
        startReconnect();
    }
}

// ----------------------------------------------------------------------------------------------
// User data

void Engine::onDataPacket(const pelorix::DataPacket& packet) {
    auto self = shared_from_this();
    switch (packet.value_case()) {
        case pelorix::DataPacket::kUser: {
            pelorix::UserPacket user = packet.user();
            notify([self, user](EngineDelegate& d) { d.engineDidReceive(*self, user); });
            break;
        }
        case pelorix::DataPacket::kSpeaker: {
            std::vector<pelorix::SpeakerInfo> speakers(packet.speaker().speakers().begin(), packet.speaker().speakers().end());
            notify([self, speakers](EngineDelegate& d) { d.engineDidUpdateSpeakers(*self, speakers); });
            break;
        }
        default:
            break;
    }
}

Promise<void> Engine::send(const pelorix::UserPacket& userPacket, Reliability reliability) {
    auto self = shared_from_this();
    return ensurePublisherConnected().then(queue_, [self, userPacket, reliability] {
        self->publisherDC_->send(userPacket, reliability);
    });
}

// Whichever transport is primary, data waits until the publisher has connected and its channels
// are open (a publisher-primary engine is connected before its channels have opened).
Promise<void> Engine::ensurePublisherConnected() {
    auto publisher = this->publisher();
    if (!publisher) return Promise<void>::rejected(EngineError::state("publisher is nil"));
    if (subscriberPrimary() && publisher->connectionState() != RTCPeerConnectionState::connected &&
        publisher->connectionState() != RTCPeerConnectionState::connecting) {
        publisherShouldNegotiate().catchError(queue_, [](std::exception_ptr) {});
    }
    auto self = shared_from_this();
    Promise<void> ready =
        state_
            .mutate([&](State& s) {
                return s.publisherTransportConnectedCompleter.wait(queue_, sendDataPublisherTimeout, [] {
                    return TransportError::timedOut("publisher didn't connect");
                });
            })
            .then(queue_, [self] {
                self->log("send data: publisher connected...", LogLevel::debug, __FILE__, "ensurePublisherConnected");
                return self->publisherDC_->openCompleter();
            });
    return timeout(ready, platform::dispatch::DispatchQueue::main(), ensurePublisherConnectedTimeout,
                   [] { return InternalError::state("ensurePublisherConnected() did not complete"); });
}

// ----------------------------------------------------------------------------------------------
// Reconnect

namespace {

// The start of one reconnect attempt, inside a write of the engine's state: reconnecting, with the mode
// it will run (full when asked for, or when the running reconnect is already full), the preference
// consumed.
ReconnectMode beginReconnectAttempt(Engine::State& s) {
    const bool full = s.nextPreferredReconnectMode == ReconnectMode::full || s.reconnectMode == ReconnectMode::full;
    s.connectionState = ConnectionState::reconnecting();
    s.reconnectMode = full ? ReconnectMode::full : ReconnectMode::quick;
    s.nextPreferredReconnectMode.reset();
    s.serverLeaveDuringAttempt.reset();
    s.serverReachedDuringAttempt = false;
    return *s.reconnectMode;
}

}  // namespace

Promise<void> Engine::startReconnect() {
    const bool transports = publisher() && subscriber();
    // The check for connected and the change to reconnecting are one write: of two triggers that
    // arrive together (a socket error, a transport failure, a network switch), only one starts a
    // reconnect; the other finds the engine reconnecting and is ignored.
    auto loop = std::make_shared<ReconnectLoop>();
    struct Refusal {
        const char* warning;
        const char* error;
    };
    std::optional<Refusal> refusal;
    bool leaving = false;
    state_.mutate([&](State& s) {
        if (s.leaving) {
            leaving = true;
        } else if (!s.connectionState.isConnected()) {
            refusal = Refusal{"must be called with connected state", "Must be called with connected state"};
        } else if (!s.url || !s.token) {
            refusal = Refusal{"url or token is nil", "url or token is nil"};
        } else if (!transports) {
            refusal = Refusal{"publisher or subscriber is nil", "Publisher or Subscriber is nil"};
        } else {
            loop->url = *s.url;
            loop->token = *s.token;
            loop->session = session_.load();
            // A new reconnect starts from what its own cause asks for: the mode the last reconnect
            // ended with says nothing of this one (a rejoin that succeeded left a session that a
            // lost socket can resume).
            s.reconnectMode.reset();
            loop->firstMode = beginReconnectAttempt(s);
        }
    });
    if (leaving) {
        log("[reconnect] not started: the room is disconnecting", LogLevel::debug, __FILE__, "startReconnect");
        return Promise<void>::rejected(EngineError::state("The room is disconnecting"));
    }
    if (refusal) {
        log(std::string("[reconnect] ") + refusal->warning, LogLevel::warning, __FILE__, "startReconnect");
        return Promise<void>::rejected(EngineError::state(refusal->error));
    }

    loop->furtherAttempts = reconnectFurtherAttempts;
    loop->startedAt = platform::dispatch::Clock::now();
    loop->firstAttempt = true;
    runReconnectAttempt(weak_from_this(), loop);

    auto self = shared_from_this();
    const uint64_t session = loop->session;
    return loop->result
        .then(queue_,
              [self, session] {
                  self->log("[reconnect] sequence completed", LogLevel::debug, __FILE__, "startReconnect");
                  self->state_.mutate([&](State& s) {
                      if (self->session_.load() != session || !s.connectionState.isReconnecting()) throw overtaken();
                      s.connectionState = ConnectionState::connected();
                  });
              })
        .recover(queue_, [self, session](std::exception_ptr error) -> Promise<void> {
            self->log("[reconnect] sequence failed with error: " + errorDescription(error), LogLevel::debug, __FILE__,
                      "startReconnect");
            // A reconnect that a clean-up has ended (a user disconnect, a server leave, a new connect)
            // leaves that clean-up's reason in place.
            const bool owns = self->session_.load() == session &&
                              self->state_.get(&State::connectionState).isReconnecting();
            if (owns) {
                if (auto room = self->room()) room->beginCleanUp(DisconnectReason::networkError(error), false);
            }
            return Promise<void>::rejected(error);
        });
}

void Engine::runReconnectAttempt(std::weak_ptr<Engine> weak, std::shared_ptr<ReconnectLoop> loop) {
    Promise<void> attempt;
    auto self = weak.lock();
    if (!self) {
        attempt = Promise<void>::rejected(EngineError::state("self is nil"));
    } else {
        try {
            attempt = self->reconnectAttempt(*loop);
        } catch (...) {
            attempt = Promise<void>::rejected(std::current_exception());
        }
    }
    loop->firstAttempt = false;
    auto queue = self ? self->queue_ : platform::dispatch::DispatchQueue::global();
    attempt.then(queue, [loop] { loop->result.fulfill(); })
        .catchError(queue, [weak, loop](std::exception_ptr error) {
            auto engine = weak.lock();
            if (!engine) {
                loop->result.reject(error);
                return;
            }
            engine->log("[reconnect] attempt failed: " + errorDescription(error), LogLevel::debug, __FILE__,
                        "startReconnect");
            // The server's leave before a rejoin's close can fail the attempt (through the socket's
            // end) before the room has heard it: the signalling client's observers hear it on the
            // client's notification queue. Whether to try again is decided once what the client
            // raised before the failure has been heard.
            auto engineQueue = engine->queue_;
            engine->signalClient_->multicastQueue()->async([weak, loop, error, engineQueue] {
                engineQueue->async([weak, loop, error] { afterFailedReconnectAttempt(weak, loop, error); });
            });
        });
}

void Engine::afterFailedReconnectAttempt(std::weak_ptr<Engine> weak, std::shared_ptr<ReconnectLoop> loop,
                                         std::exception_ptr error) {
    auto engine = weak.lock();
    // A rejoin that reached no server is made again while the time budget lasts (a server that
    // refuses at once is tried as long as a silent one, whose attempts take their time-outs); it
    // uses none of the further attempts.
    if (engine && engine->rejoinUnreachedWithinBudget(*loop)) {
        engine->queue_->asyncAfter(reconnectRetryDelay, [weak, loop] { runReconnectAttempt(weak, loop); });
        return;
    }
    // A server that no longer knows the session (it forgot it, or it restarted) refuses every
    // resume of it: the next attempt joins anew rather than asking again.
    if (engine && errorDescription(error).find("refused with HTTP 404") != std::string::npos) {
        engine->log("[reconnect] the server does not know the session any more: the next attempt joins anew",
                    LogLevel::debug, __FILE__, "startReconnect");
        engine->state_.mutate([](State& s) {
            if (s.connectionState.isReconnecting()) s.nextPreferredReconnectMode = ReconnectMode::full;
        });
    }
    if (!engine || loop->furtherAttempts == 0 || !engine->reconnectRetryCheck(*loop, loop->furtherAttempts)) {
        // A reconnect that gives up after the server's leave ended its attempt says so.
        auto leave = engine ? engine->state_.get(&State::serverLeaveDuringAttempt) : std::nullopt;
        if (leave) {
            error = std::make_exception_ptr(SignalClientError::close(
                "the server's leave (reason: " + pelorix::DisconnectReason_Name(*leave) +
                ", reconnect allowed) ended the rejoin: " + errorDescription(error)));
        }
        loop->result.reject(error);
        return;
    }
    loop->furtherAttempts -= 1;
    engine->queue_->asyncAfter(reconnectRetryDelay, [weak, loop] { runReconnectAttempt(weak, loop); });
}

Promise<void> Engine::reconnectAttempt(const ReconnectLoop& loop) {
    // The mode, the reconnecting state and the consumed preference are one write. An attempt that
    // falls due after a clean-up ended the reconnect does not run.
    // The first attempt began in the write that started the reconnect.
    ReconnectMode mode = state_.mutate([&](State& s) {
        if (session_.load() != loop.session || !s.connectionState.isReconnecting()) throw overtaken();
        return loop.firstAttempt ? loop.firstMode : beginReconnectAttempt(s);
    });
    return mode == ReconnectMode::full ? fullReconnectSequence(loop.session)
                                       : quickReconnectSequence(loop.session, loop.url, loop.token);
}

bool Engine::rejoinUnreachedWithinBudget(const ReconnectLoop& loop) {
    State current = state_.readCopy();
    if (session_.load() != loop.session || !current.connectionState.isReconnecting()) return false;
    if (current.reconnectMode != ReconnectMode::full || current.serverLeaveDuringAttempt ||
        current.serverReachedDuringAttempt) {
        return false;
    }
    if (platform::dispatch::Clock::now() - loop.startedAt + reconnectRetryDelay > reconnectTimeBudget) return false;
    log("[reconnect] retry in " + formatRoundedSeconds(reconnectRetryDelay) +
            " seconds, the rejoin reached no server, trying until " + formatRoundedSeconds(reconnectTimeBudget) +
            " seconds after the loss...",
        LogLevel::debug, __FILE__, "startReconnect");
    return true;
}

bool Engine::reconnectRetryCheck(const ReconnectLoop& loop, int triesLeft) {
    State current = state_.readCopy();
    if (session_.load() != loop.session || !current.connectionState.isReconnecting()) return false;
    // A failed rejoin ends the reconnect, unless the server ended it with a leave that allows
    // another.
    if (current.reconnectMode == ReconnectMode::full && !current.serverLeaveDuringAttempt) return false;
    log("[reconnect] retry in " + formatRoundedSeconds(reconnectRetryDelay) + " seconds, " + std::to_string(triesLeft) +
            " tries left...",
        LogLevel::debug, __FILE__, "startReconnect");
    if (triesLeft == 1) {
        state_.mutate([](State& s) {
            if (!s.nextPreferredReconnectMode) s.nextPreferredReconnectMode = ReconnectMode::full;
        });
    }
    return true;
}

void Engine::ensureReconnecting(uint64_t session) const {
    if (session_.load() != session || !state_.get(&State::connectionState).isReconnecting()) throw overtaken();
}

Promise<void> Engine::quickReconnectSequence(uint64_t session, const std::string& url, const std::string& token) {
    log("[reconnect] starting QUICK reconnect sequence...", LogLevel::debug, __FILE__, "quickReconnectSequence");
    auto room = this->room();
    if (!room) return Promise<void>::rejected(EngineError::state("Room is nil"));
    State current = state_.readCopy();
    auto self = shared_from_this();
    return signalClient_->connect(url, token, current.connectOptions, current.reconnectMode, room->roomOptions().adaptiveStream(),
                                  [self, session] { return self->session_.load() == session; })
        .then(queue_,
              [self, session] {
                  self->ensureReconnecting(session);
                  self->log("[reconnect] waiting for socket to connect...", LogLevel::debug, __FILE__,
                            "quickReconnectSequence");
                  return self->sendSyncState();
              })
        .then(queue_,
              [self, session] {
                  self->ensureReconnecting(session);
                  if (auto subscriber = self->subscriber()) subscriber->setRestartingIce(true);
                  auto publisher = self->publisher();
                  if (!publisher || !self->state_.get(&State::hasPublished)) return Promise<void>::fulfilled();
                  self->log("[reconnect] waiting for publisher to connect...", LogLevel::debug, __FILE__,
                            "quickReconnectSequence");
                  return publisher->createAndSendOffer(true).then(self->queue_, [self] {
                      return self->state_.mutate([&](State& s) {
                          return s.publisherTransportConnectedCompleter.wait(self->queue_, publisherTransportConnectTimeout, [] {
                              return TransportError::timedOut("publisher transport didn't connect");
                          });
                      });
                  });
              })
        .then(queue_, [self, session] {
            self->ensureReconnecting(session);
            self->log("[reconnect] send queued requests", LogLevel::debug, __FILE__, "quickReconnectSequence");
            return self->signalClient_->sendQueuedRequests();
        })
        .then(queue_, [self, session] {
            self->ensureReconnecting(session);
            // The resumed socket can go again while the attempt runs (dropped as the publisher's
            // ICE-restart offer reached it). Its loss is not a trigger while reconnecting, so the
            // attempt itself fails: the reconnect goes on with its next attempt instead of ending
            // connected without a signalling connection.
            if (!self->signalClient_->connectionState().isConnected()) {
                throw signallingLostDuringReconnect();
            }
        });
}

Promise<void> Engine::fullReconnectSequence(uint64_t session) {
    log("[reconnect] starting FULL reconnect sequence...", LogLevel::debug, __FILE__, "fullReconnectSequence");
    auto room = this->room();
    if (!room) return Promise<void>::rejected(EngineError::state("Room is nil"));
    auto self = shared_from_this();
    return room->beginCleanUp(std::nullopt, true).finished.then(queue_, [self, session] {
        self->ensureReconnecting(session);
        State current = self->state_.readCopy();
        if (!current.url || !current.token) throw EngineError::state("url or token is nil");
        return self->fullConnectSequence(*current.url, *current.token, session);
    });
}

Promise<void> Engine::sendSyncState() {
    auto room = this->room();
    if (!room) {
        log("Room is nil", LogLevel::error, __FILE__, "sendSyncState");
        return Promise<void>::fulfilled();
    }
    auto subscriber = this->subscriber();
    if (!subscriber) return Promise<void>::fulfilled();
    auto localDescription = subscriber->localDescription();
    if (!localDescription) return Promise<void>::fulfilled();
    auto remoteDescription = subscriber->remoteDescription();
    const bool autoSubscribe = state_.get(&State::connectOptions).autoSubscribe();

    pelorix::UpdateSubscription subscription;
    std::string sids;
    for (const auto& publication : room->remotePublications()) {
        if (publication.subscribed == autoSubscribe) continue;
        subscription.add_track_sids(publication.sid);
        sids += (sids.empty() ? "" : ", ") + publication.sid;
    }
    subscription.set_subscribe(!autoSubscribe);
    log("trackSids: [" + sids + "]", LogLevel::debug, __FILE__, "sendSyncState");

    std::optional<pelorix::SessionDescription> offer;
    if (remoteDescription) offer = toPBType(*remoteDescription);
    auto publishTracks = room->localPublishedTracksInfo().value_or(std::vector<pelorix::TrackPublishedResponse>{});
    return signalClient_->sendSyncState(toPBType(*localDescription), offer, subscription, publishTracks,
                                        publisherDC_->infos());
}

// ----------------------------------------------------------------------------------------------
// WebRTC helpers

bool Engine::bypassVoiceProcessing() { return WebRTCFactory::bypassVoiceProcessing(); }
void Engine::setBypassVoiceProcessing(bool value) { WebRTCFactory::setBypassVoiceProcessing(value); }

std::shared_ptr<platform::webrtc::RTCAudioSource> Engine::createAudioSource(
    const std::optional<platform::webrtc::RTCMediaConstraints>& constraints) {
    return WebRTCFactory::createAudioSource(constraints);
}

std::shared_ptr<platform::webrtc::RTCAudioTrack> Engine::createAudioTrack(
    const std::shared_ptr<platform::webrtc::RTCAudioSource>& source) {
    return WebRTCFactory::createAudioTrack(source);
}

std::shared_ptr<platform::webrtc::RTCVideoSource> Engine::createVideoSource(bool forScreenShare) {
    return WebRTCFactory::createVideoSource(forScreenShare);
}

std::shared_ptr<platform::webrtc::RTCVideoTrack> Engine::createVideoTrack(
    const std::shared_ptr<platform::webrtc::RTCVideoSource>& source) {
    return WebRTCFactory::createVideoTrack(source);
}

std::shared_ptr<platform::webrtc::RTCVideoCapturer> Engine::createVideoCapturer() {
    return WebRTCFactory::createVideoCapturer();
}

platform::webrtc::RTCDataChannelConfiguration Engine::createDataChannelConfiguration(bool ordered, int32_t maxRetransmits) {
    return WebRTCFactory::createDataChannelConfiguration(ordered, maxRetransmits);
}

}  // namespace pelorix::sdk
