#include "Pelorix/Core/Transport.h"

#include <algorithm>

#include "Pelorix/Extensions/WebRTCFactory.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Support/Utils.h"
#include "Pelorix/Types/Errors.h"
#include "platform/webrtc/RTCMediaConstraints.h"

namespace pelorix::sdk {

using platform::dispatch::DispatchWorkItem;
using platform::webrtc::RTCDataChannel;
using platform::webrtc::RTCDataChannelConfiguration;
using platform::webrtc::RTCDataChannelDelegate;
using platform::webrtc::RTCIceCandidate;
using platform::webrtc::RTCLegacyStatsReport;
using platform::webrtc::RTCMediaConstraints;
using platform::webrtc::RTCMediaStream;
using platform::webrtc::RTCMediaStreamTrack;
using platform::webrtc::RTCPeerConnection;
using platform::webrtc::RTCPeerConnectionState;
using platform::webrtc::RTCRtpReceiver;
using platform::webrtc::RTCRtpSender;
using platform::webrtc::RTCRtpTransceiver;
using platform::webrtc::RTCRtpTransceiverInit;
using platform::webrtc::RTCSessionDescription;
using platform::webrtc::RTCSignalingState;
using platform::webrtc::RTCStatsOutputLevel;

namespace {

constexpr double kDebounceSeconds = 0.1;
constexpr double kStatsInterval = 1.0;

// Runs `body` on `queue` (at once when already there) and settles the result as its promise does.
template <class T, class F>
Promise<T> onQueue(const std::shared_ptr<platform::dispatch::DispatchQueue>& queue, F body) {
    auto run = [body = std::move(body)]() -> Promise<T> {
        try {
            return body();
        } catch (...) {
            return Promise<T>::rejected(std::current_exception());
        }
    };
    if (queue->isCurrent()) return run();
    Promise<T> result;
    queue->async([run = std::move(run), result] { run().pipe(result); });
    return result;
}

// The values of the SDP attribute `name` ("a=<name>:<value>"), in order.
std::vector<std::string> attributeValues(const std::string& sdp, const std::string& name) {
    std::vector<std::string> values;
    const std::string prefix = "a=" + name + ":";
    size_t pos = 0;
    while (pos < sdp.size()) {
        size_t end = sdp.find('\n', pos);
        if (end == std::string::npos) end = sdp.size();
        std::string line = sdp.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind(prefix, 0) == 0) values.push_back(line.substr(prefix.size()));
        pos = end + 1;
    }
    return values;
}

std::optional<std::string> iceUfragOf(const std::string& sdp) {
    auto values = attributeValues(sdp, "ice-ufrag");
    if (values.empty()) return std::nullopt;
    return values.front();
}

}  // namespace

std::string sdpSummary(const RTCSessionDescription& description) {
    return RTCSessionDescription::stringForType(description.type) + ", " + std::to_string(description.sdp.size()) +
           " bytes of SDP";
}

size_t mediaSectionCount(const std::string& sdp) {
    size_t count = sdp.rfind("m=", 0) == 0 ? 1 : 0;
    for (size_t at = sdp.find("\nm="); at != std::string::npos; at = sdp.find("\nm=", at + 1)) ++count;
    return count;
}

// MARK: - Construction

Transport::Transport(Token, pelorix::SignalTarget target, bool primary, std::shared_ptr<RTCPeerConnection> pc)
    : MulticastDelegate<TransportDelegate>("pelorix.multicast"),
      target(target),
      primary(primary),
      queue_(platform::dispatch::DispatchQueue::serial("PelorixSDK.transport")),
      pc_(std::move(pc)),
      statsTimer_(std::make_shared<DispatchQueueTimer>(kStatsInterval, webRTCQueue())) {}

std::shared_ptr<Transport> Transport::create(const platform::webrtc::RTCConfiguration& config,
                                             pelorix::SignalTarget target, bool primary,
                                             const std::shared_ptr<TransportDelegate>& delegate, bool reportStats) {
    auto pc = WebRTCFactory::createPeerConnection(config, defaultPCConstraints());
    if (!pc) throw EngineError::webRTC("failed to create peerConnection");

    auto transport = std::make_shared<Transport>(Token{}, target, primary, std::move(pc));
    transport->log();
    std::weak_ptr<Transport> weak = transport;
    webRTCQueue()->sync([&] { transport->pc_->setDelegate(weak); });
    transport->add(delegate);
    {
        std::lock_guard lock(transport->timerMutex_);
        transport->statsTimer_->setHandler([weak] {
            if (auto self = weak.lock()) self->onStatsTimer();
        });
    }
    {
        std::lock_guard lock(transport->mutex_);
        transport->negotiate_ = Utils::createDebounceFunc(
            transport->queue_, kDebounceSeconds,
            [weak](const std::shared_ptr<DispatchWorkItem>& item) {
                if (auto self = weak.lock()) {
                    std::lock_guard lock(self->mutex_);
                    self->debounceWorkItem_ = item;
                }
            },
            [weak] {
                if (auto self = weak.lock()) self->createAndSendOffer(false);
            });
    }
    transport->setReportStats(reportStats);
    return transport;
}

Transport::~Transport() {
    {
        std::lock_guard lock(timerMutex_);
        statsTimer_->suspend();
    }
    // The last reference may go on one of libwebrtc's threads (inside a callback): the connection is
    // released on the WebRTC queue instead, never here.
    webRTCQueue()->async([pc = pc_] {
        pc->setDelegate({});
        pc->close();
    });
    log();
}

// MARK: - Properties

Transport::OnOffer Transport::onOffer() const {
    std::lock_guard lock(mutex_);
    return onOffer_;
}

void Transport::setOnOffer(OnOffer onOffer) {
    std::lock_guard lock(mutex_);
    onOffer_ = std::move(onOffer);
}

RTCPeerConnectionState Transport::connectionState() const {
    return webRTCQueue()->sync([&] { return pc_->connectionState(); });
}

std::optional<RTCSessionDescription> Transport::localDescription() const {
    return webRTCQueue()->sync([&] { return pc_->localDescription(); });
}

std::optional<RTCSessionDescription> Transport::remoteDescription() const {
    return webRTCQueue()->sync([&] { return pc_->remoteDescription(); });
}

RTCSignalingState Transport::signalingState() const {
    return webRTCQueue()->sync([&] { return pc_->signalingState(); });
}

bool Transport::isConnected() const { return connectionState() == RTCPeerConnectionState::connected; }

std::string Transport::targetText() const {
    return target == pelorix::SUBSCRIBER ? "subscriber" : "publisher";
}

// MARK: - Negotiation

void Transport::negotiate() {
    std::function<void()> fn;
    {
        std::lock_guard lock(mutex_);
        fn = negotiate_;
    }
    if (fn) fn();
}

Promise<void> Transport::createAndSendOffer(bool iceRestart) {
    auto onOffer = this->onOffer();
    if (!onOffer) {
        log("onOffer is nil", LogLevel::warning);
        return Promise<void>::fulfilled();
    }

    RTCMediaConstraints constraints;
    if (iceRestart) {
        log("Restarting ICE...");
        constraints.mandatory[platform::webrtc::kRTCMediaConstraintsIceRestart] =
            platform::webrtc::kRTCMediaConstraintsValueTrue;
        setRestartingIce(true);
    }

    // The decision runs on the transport's queue, where the end of a remote description (which
    // consumes `renegotiate`) runs too, so a request can never slip in between the two and be lost.
    auto self = shared_from_this();
    return onQueue<void>(queue_, [self, iceRestart, constraints, onOffer] {
        return self->decideOffer(iceRestart, constraints, onOffer);
    });
}

Promise<void> Transport::decideOffer(bool iceRestart, RTCMediaConstraints constraints, OnOffer onOffer) {
    auto self = shared_from_this();
    // One offer is made at a time. A request that comes while an offer is being made and set
    // decides once it is set (then usually as a follow-up of it): two offers made from the same
    // state and set one after the other would leave the connection with the wrong one, or fail
    // (an offer made before the other was set no longer matches its m-lines).
    if (offerMaking_.isPending()) {
        return offerMaking_.recover(queue_, [](std::exception_ptr) {})
            .then(queue_, [self, iceRestart, constraints, onOffer] {
                return self->decideOffer(iceRestart, constraints, onOffer);
            });
    }
    Promise<void> ready = Promise<void>::fulfilled();
    if (signalingState() == RTCSignalingState::haveLocalOffer) {
        if (!iceRestart) {
            renegotiate_.store(true);
            return Promise<void>::fulfilled();
        }
        // The unanswered offer goes out again as it is, and the ICE restart follows its answer. It
        // is not rolled back: the server may have it already (the answer lost with a signalling
        // connection, or still on its way), and an offer made after a rollback gives the m-lines
        // that offer added new mids, which such a server refuses. A server that had the offer
        // answers it twice alike; the second answer is dropped. The same for the first offer (no
        // answer applied yet): lost with its connection, it would otherwise never be answered.
        // Its restart still follows: a server that had it gathered its candidates for it, and
        // both sides' candidates went with the lost connection.
        auto local = localDescription();
        if (unanswered_ && local && local->type == platform::webrtc::RTCSdpType::offer) {
            log("Sending the unanswered offer again before the ICE restart, " + sdpSummary(*local));
            // An unanswered ICE restart needs no second one: what was added since follows.
            (unanswered_->iceRestart ? renegotiate_ : restartPending_).store(true);
            ++owedAnswers_;
            return onOffer(*local);
        }
        restartPending_.store(true);
        return Promise<void>::fulfilled();
    }
    auto remoteUfrag = std::make_shared<std::optional<std::string>>();
    auto local = ready.then(queue_,
                            [self, constraints, remoteUfrag] {
                                if (auto remote = self->remoteDescription()) *remoteUfrag = iceUfragOf(remote->sdp);
                                return self->createOffer(constraints);
                            })
                     .then(queue_, [self](const RTCSessionDescription& offer) { return self->setLocalDescription(offer); })
                     .then(queue_, [self, iceRestart, remoteUfrag](const RTCSessionDescription& offer) {
                         SentOffer sent;
                         sent.mids = attributeValues(offer.sdp, "mid");
                         sent.iceRestart = iceRestart;
                         sent.remoteUfrag = *remoteUfrag;
                         self->unanswered_ = std::move(sent);
                         return offer;
                     });
    offerMaking_ = local.then(queue_, [](const RTCSessionDescription&) {});
    return local.then(queue_, [self, onOffer](const RTCSessionDescription& offer) {
        // Closed while the offer was made (a clean-up): its connection is gone, and the signalling
        // may already serve the next session.
        if (self->closed_.load()) {
            self->log("Not sending the offer of a closed transport", LogLevel::debug);
            return Promise<void>::fulfilled();
        }
        self->log("Sending offer, " + sdpSummary(offer));
        return onOffer(offer);
    });
}

Promise<void> Transport::setRemoteDescription(const RTCSessionDescription& sdp) {
    auto self = shared_from_this();
    if (sdp.type == platform::webrtc::RTCSdpType::answer) {
        return onQueue<void>(queue_, [self, sdp] { return self->takeAnswer(sdp); });
    }
    return setRemoteDescriptionPromise(sdp).then(queue_, [self](const RTCSessionDescription&) {
        return self->afterDescriptionApplied();
    });
}

Promise<void> Transport::takeAnswer(const RTCSessionDescription& answer) {
    auto self = shared_from_this();
    // An answer is matched against the offers once the offer being made is set (it may be the one
    // the answer is for, or withdraw the one it is for).
    if (offerMaking_.isPending()) {
        return offerMaking_.recover(queue_, [](std::exception_ptr) {}).then(queue_, [self, answer] {
            return self->takeAnswer(answer);
        });
    }
    const auto mids = attributeValues(answer.sdp, "mid");
    const auto ufrag = iceUfragOf(answer.sdp);
    // The answerer keeps its ICE credentials in the answer to an offer that does not restart ICE
    // and changes them in the answer to one that does.
    auto fits = [&](const SentOffer& offer) {
        if (offer.mids != mids) return false;
        if (!offer.remoteUfrag || !ufrag) return true;
        return offer.iceRestart ? *ufrag != *offer.remoteUfrag : *ufrag == *offer.remoteUfrag;
    };
    if (!(unanswered_ && fits(*unanswered_)) && owedAnswers_ > 0 && lastAnswer_ && lastAnswer_->mids == mids &&
        lastAnswer_->ufrag == ufrag) {
        log("Dropping a second answer to an offer that was sent again, " + sdpSummary(answer));
        --owedAnswers_;
        return Promise<void>::fulfilled();
    }
    // Anything else is applied: libwebrtc refuses an answer that does not fit.
    auto applied = setRemoteDescriptionPromise(answer).then(queue_, [self, mids, ufrag](const RTCSessionDescription&) {
        self->lastAnswer_ = AppliedAnswer{mids, ufrag};
        self->unanswered_.reset();
    });
    // No offer is decided while the answer is being applied: a restart deciding in between would
    // withdraw the offer the answer was taken for.
    offerMaking_ = applied;
    return applied.then(queue_, [self] { return self->afterDescriptionApplied(); });
}

Promise<void> Transport::afterDescriptionApplied() {
    auto self = shared_from_this();
    // Candidates that arrive while these are being added are held behind them and handled in the
    // next step.
    std::vector<Promise<void>> adds;
    adds.reserve(pendingCandidates_.size());
    for (const auto& candidate : pendingCandidates_) adds.push_back(addIceCandidatePromise(candidate));
    size_t flushed = adds.size();
    return all(queue_, std::move(adds)).then(queue_, [self, flushed] { return self->afterRemoteDescription(flushed); });
}

Promise<void> Transport::afterRemoteDescription(size_t flushed) {
    auto& pending = pendingCandidates_;
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(std::min(flushed, pending.size())));
    restartingIce_.store(false);
    std::vector<Promise<void>> late;
    for (const auto& candidate : std::exchange(pending, {})) late.push_back(addIceCandidatePromise(candidate));

    auto self = shared_from_this();
    return all(queue_, std::move(late)).then(queue_, [self]() -> Promise<void> {
        if (self->restartPending_.exchange(false)) {
            self->renegotiate_.store(false);
            return self->createAndSendOffer(true);
        }
        if (self->renegotiate_.exchange(false)) return self->createAndSendOffer(false);
        return Promise<void>::fulfilled();
    });
}

Promise<void> Transport::addIceCandidate(const RTCIceCandidate& candidate) {
    if (const size_t taken = remoteCandidates_.fetch_add(1) + 1; taken > maxRemoteCandidates) {
        if (taken == maxRemoteCandidates + 1) {
            log("Dropping remote ICE candidates beyond " + std::to_string(maxRemoteCandidates) + " for " + targetText() +
                    " until its next ICE restart",
                LogLevel::warning);
        }
        return Promise<void>::fulfilled();
    }
    if (!restartingIce_.load() && remoteDescription()) return addIceCandidatePromise(candidate);
    Promise<void> done;
    auto self = shared_from_this();
    queue_->async([self, candidate, done] { self->holdOrAdd(candidate, done); });
    return done;
}

void Transport::holdOrAdd(const RTCIceCandidate& candidate, Promise<void> done) {
    // A remote description may have been applied (and the held list flushed) since the caller
    // looked: then the candidate goes in now instead of waiting for a description that may never
    // come.
    try {
        if (!restartingIce_.load() && remoteDescription()) {
            addIceCandidatePromise(candidate).pipe(done);
            return;
        }
    } catch (...) {
        done.reject(std::current_exception());
        return;
    }
    pendingCandidates_.push_back(candidate);
    done.fulfill();
}

Promise<RTCSessionDescription> Transport::createAnswer(const std::optional<std::map<std::string, std::string>>& constraints) {
    Promise<RTCSessionDescription> result;
    RTCMediaConstraints c(constraints.value_or(std::map<std::string, std::string>{}), {});
    webRTCQueue()->async([self = shared_from_this(), pc = pc_, c, result] {
        self->stopSilentReceivers();
        pc->answer(c, [result](std::optional<RTCSessionDescription> sdp, std::exception_ptr error) {
            if (sdp) {
                result.fulfill(std::move(*sdp));
            } else {
                result.reject(EngineError::webRTC("failed to create answer", error));
            }
        });
    });
    return result;
}

Promise<RTCSessionDescription> Transport::setLocalDescription(const RTCSessionDescription& sdp) {
    Promise<RTCSessionDescription> result;
    webRTCQueue()->async([pc = pc_, sdp, result] {
        pc->setLocalDescription(sdp, [sdp, result](std::exception_ptr error) {
            if (error) {
                result.reject(EngineError::webRTC("failed to set local description", error));
            } else {
                result.fulfill(sdp);
            }
        });
    });
    return result;
}

Promise<RTCSessionDescription> Transport::createOffer(const RTCMediaConstraints& constraints) {
    Promise<RTCSessionDescription> result;
    RTCMediaConstraints c(constraints.mandatory, {});
    webRTCQueue()->async([pc = pc_, c, result] {
        pc->offer(c, [result](std::optional<RTCSessionDescription> sdp, std::exception_ptr error) {
            if (sdp) {
                result.fulfill(std::move(*sdp));
            } else {
                result.reject(EngineError::webRTC("Failed to create offer", error));
            }
        });
    });
    return result;
}

Promise<RTCSessionDescription> Transport::setRemoteDescriptionPromise(const RTCSessionDescription& sdp) {
    Promise<RTCSessionDescription> result;
    webRTCQueue()->async([pc = pc_, sdp, result] {
        pc->setRemoteDescription(sdp, [sdp, result](std::exception_ptr error) {
            if (error) {
                result.reject(EngineError::webRTC("failed to set remote description", error));
            } else {
                result.fulfill(sdp);
            }
        });
    });
    return result;
}

Promise<void> Transport::addIceCandidatePromise(const RTCIceCandidate& candidate) {
    Promise<void> result;
    std::weak_ptr<Transport> weak = weak_from_this();
    webRTCQueue()->async([weak, pc = pc_, candidate, result] {
        // A closed transport's connection is closed on this queue after close() has marked it, so
        // a transport not marked here is still open; a closed one only refuses (libwebrtc would
        // complain at error level that its connection is closed).
        auto self = weak.lock();
        if (!self || self->closed_.load()) {
            result.reject(EngineError::webRTC("failed to add ice candidate: the transport is closed"));
            return;
        }
        pc->addIceCandidate(candidate, [result](std::exception_ptr error) {
            if (error) {
                result.reject(EngineError::webRTC("failed to add ice candidate", error));
            } else {
                result.fulfill();
            }
        });
    });
    return result;
}

// MARK: - Transceivers and channels

Promise<std::shared_ptr<RTCRtpTransceiver>> Transport::addTransceiver(const std::shared_ptr<RTCMediaStreamTrack>& track,
                                                                      const RTCRtpTransceiverInit& transceiverInit) {
    Promise<std::shared_ptr<RTCRtpTransceiver>> result;
    webRTCQueue()->async([pc = pc_, track, transceiverInit, result] {
        auto transceiver = pc->addTransceiver(track, transceiverInit);
        if (!transceiver) {
            result.reject(EngineError::webRTC("failed to add transceiver"));
        } else {
            result.fulfill(std::move(transceiver));
        }
    });
    return result;
}

Promise<void> Transport::removeTrack(const std::shared_ptr<RTCRtpSender>& sender) {
    Promise<void> result;
    webRTCQueue()->async([pc = pc_, sender, result] {
        if (!pc->removeTrack(sender)) {
            result.reject(EngineError::webRTC("failed to remove track"));
        } else {
            result.fulfill();
        }
    });
    return result;
}

std::shared_ptr<RTCDataChannel> Transport::dataChannel(const std::string& label,
                                                       const RTCDataChannelConfiguration& configuration,
                                                       std::weak_ptr<RTCDataChannelDelegate> delegate) {
    auto channel = webRTCQueue()->sync([&] { return pc_->dataChannel(label, configuration); });
    if (channel) channel->setDelegate(std::move(delegate));
    return channel;
}

// MARK: - Close

Promise<void> Transport::close() {
    closed_.store(true);
    Promise<void> done;
    std::weak_ptr<Transport> weak = weak_from_this();
    queue_->async([weak, done] {
        if (auto self = weak.lock()) {
            std::shared_ptr<DispatchWorkItem> item;
            {
                std::lock_guard lock(self->mutex_);
                item = self->debounceWorkItem_;
            }
            if (item) item->cancel();
            {
                std::lock_guard lock(self->timerMutex_);
                self->statsTimer_->suspend();
            }
            webRTCQueue()->async([pc = self->pc_] {
                pc->setDelegate({});
                for (const auto& sender : pc->senders()) pc->removeTrack(sender);
                pc->close();
            });
        }
        done.fulfill();
    });
    return done;
}

// MARK: - Peer-connection callbacks

void Transport::raise(std::function<void(Transport&, TransportDelegate&)> event) {
    auto self = shared_from_this();
    notify([self, event = std::move(event)](TransportDelegate& delegate) {
        if (self->closed_.load()) return;
        event(*self, delegate);
    });
}

void Transport::peerConnectionDidChangeConnectionState(const PeerConnection&, RTCPeerConnectionState state) {
    if (closed_.load()) return;
    log("did update state " + description(state) + " for " + targetText());
    raise([state](Transport& t, TransportDelegate& d) { d.transportDidUpdate(t, state); });
}

void Transport::peerConnectionDidGenerateIceCandidate(const PeerConnection&, const RTCIceCandidate& candidate) {
    if (closed_.load()) return;
    log("Did generate ice candidates " + candidate.description() + " for " + targetText());
    raise([candidate](Transport& t, TransportDelegate& d) { d.transportDidGenerate(t, candidate); });
}

void Transport::peerConnectionShouldNegotiate(const PeerConnection&) {
    if (closed_.load()) return;
    log("ShouldNegotiate for " + targetText());
    raise([](Transport& t, TransportDelegate& d) { d.transportShouldNegotiate(t); });
}

void Transport::peerConnectionDidAddReceiver(const PeerConnection&, const std::shared_ptr<RTCRtpReceiver>& receiver,
                                             const std::vector<std::shared_ptr<RTCMediaStream>>& streams) {
    if (closed_.load()) return;
    auto track = receiver ? receiver->track() : nullptr;
    if (!track) {
        log("Track is empty for " + targetText(), LogLevel::warning);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        silentReceivers_.erase(receiver->receiverId());
    }
    log("didAdd track " + track->trackId());
    raise([track, streams](Transport& t, TransportDelegate& d) { d.transportDidAdd(t, track, streams); });
}

void Transport::peerConnectionDidRemoveReceiver(const PeerConnection&, const std::shared_ptr<RTCRtpReceiver>& receiver) {
    if (closed_.load()) return;
    auto track = receiver ? receiver->track() : nullptr;
    if (!track) {
        log("Track is empty for " + targetText(), LogLevel::warning);
        return;
    }
    if (target == pelorix::SUBSCRIBER) {
        std::lock_guard lock(mutex_);
        silentReceivers_.insert(receiver->receiverId());
    }
    log("didRemove track: " + track->trackId());
    raise([track](Transport& t, TransportDelegate& d) { d.transportDidRemove(t, track); });
}

void Transport::peerConnectionDidOpenDataChannel(const PeerConnection&, const std::shared_ptr<RTCDataChannel>& dataChannel) {
    if (closed_.load()) return;
    log("Received data channel " + dataChannel->label() + " for " + targetText());
    raise([dataChannel](Transport& t, TransportDelegate& d) { d.transportDidOpen(t, dataChannel); });
}

void Transport::stopSilentReceivers() {
    std::set<std::string> silent;
    {
        std::lock_guard lock(mutex_);
        silent.swap(silentReceivers_);
    }
    if (silent.empty()) return;
    for (const auto& transceiver : pc_->transceivers()) {
        auto receiver = transceiver->receiver();
        if (transceiver->isStopped() || !receiver || !silent.count(receiver->receiverId())) continue;
        log("stops receiving on mid " + transceiver->mid() + " for " + targetText());
        transceiver->stopInternal();
    }
}

// MARK: - Statistics

void Transport::setReportStats(bool reportStats) {
    log(std::string("reportStats: ") + (reportStats ? "true" : "false"));
    std::lock_guard lock(timerMutex_);
    if (reportStats && !closed_.load()) {
        statsTimer_->resume();
    } else {
        statsTimer_->suspend();
    }
}

void Transport::onStatsTimer() {
    {
        std::lock_guard lock(timerMutex_);
        // No second request while this one is outstanding.
        statsTimer_->suspend();
    }
    if (closed_.load()) return;
    std::weak_ptr<Transport> weak = weak_from_this();
    pc_->stats(nullptr, RTCStatsOutputLevel::standard, [weak](std::vector<RTCLegacyStatsReport> reports) {
        if (auto self = weak.lock()) self->onStatsReports(std::move(reports));
    });
}

void Transport::onStatsReports(std::vector<RTCLegacyStatsReport> reports) {
    // A request that completes after close() neither restarts the timer nor reports.
    if (closed_.load()) return;
    {
        std::lock_guard lock(timerMutex_);
        statsTimer_->resume();
    }
    auto records = collectStats(reports, stats_);
    if (records.empty()) return;
    auto target = this->target;
    raise([records = std::move(records), target](Transport& t, TransportDelegate& d) {
        d.transportDidGenerateStats(t, records, target);
    });
}

std::vector<TrackStats> Transport::collectStats(const std::vector<RTCLegacyStatsReport>& reports, StatsMap& stats,
                                                TrackStats::Clock::time_point now) {
    std::vector<TrackStats> records;
    for (const auto& report : reports) {
        if (report.type != "ssrc") continue;
        std::optional<TrackStats> previous;
        if (auto ssrc = report.values.find("ssrc"); ssrc != report.values.end()) {
            if (auto it = stats.find(ssrc->second); it != stats.end()) previous = it->second;
        }
        if (auto record = TrackStats::from(report.values, previous, now)) records.push_back(std::move(*record));
    }
    for (const auto& record : records) stats.insert_or_assign(record.ssrc(), record);
    return records;
}

}  // namespace pelorix::sdk
