#include "devserver/MediaSession.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include "Pelorix/Protos/MessageCodec.h"
#include "devserver/MediaRouter.h"
#include "platform/webrtc/RTCPeerConnectionFactory.h"

namespace pelorix::devserver {

using platform::webrtc::RTCConfiguration;
using platform::webrtc::RTCDataBuffer;
using platform::webrtc::RTCDataChannel;
using platform::webrtc::RTCDataChannelConfiguration;
using platform::webrtc::RTCDataChannelDelegate;
using platform::webrtc::RTCDataChannelState;
using platform::webrtc::RTCIceCandidate;
using platform::webrtc::RTCMediaConstraints;
using platform::webrtc::RTCPeerConnection;
using platform::webrtc::RTCPeerConnectionDelegate;
using platform::webrtc::RTCPeerConnectionFactory;
using platform::webrtc::RTCPeerConnectionState;
using platform::webrtc::RTCSdpType;
using platform::webrtc::RTCSessionDescription;

namespace {

// The server's own factory, made on first use and kept for the process (everything it makes must
// go before it, and sessions may end late).
RTCPeerConnectionFactory& serverFactory() {
    static auto* factory = new RTCPeerConnectionFactory();
    return *factory;
}

RTCConfiguration serverConfiguration() {
    RTCConfiguration c;  // no ICE servers: host candidates only, loopback included
    c.sdpSemantics = platform::webrtc::RTCSdpSemantics::unifiedPlan;
    c.continualGatheringPolicy = platform::webrtc::RTCContinualGatheringPolicy::gatherContinually;
    c.bundlePolicy = platform::webrtc::RTCBundlePolicy::maxBundle;
    return c;
}

RTCMediaConstraints pcConstraints() { return RTCMediaConstraints({}, {{"DtlsSrtpKeyAgreement", "true"}}); }

// {"candidate": ..., "sdpMLineIndex": ..., "sdpMid": ...}; sdpMid left out when absent.
std::string candidateJson(const RTCIceCandidate& c) {
    google::protobuf::Struct s;
    (*s.mutable_fields())["candidate"].set_string_value(c.sdp);
    (*s.mutable_fields())["sdpMLineIndex"].set_number_value(c.sdpMLineIndex);
    if (c.sdpMid) (*s.mutable_fields())["sdpMid"].set_string_value(*c.sdpMid);
    std::string out;
    (void)google::protobuf::util::MessageToJsonString(s, &out);
    return out;
}

// The candidate of a trickle's JSON text; none when the text is not such an object.
std::optional<RTCIceCandidate> parseCandidate(const std::string& json) {
    google::protobuf::Struct s;
    if (!google::protobuf::util::JsonStringToMessage(json, &s).ok()) return std::nullopt;
    const auto& f = s.fields();
    auto candidate = f.find("candidate");
    if (candidate == f.end() || !candidate->second.has_string_value()) return std::nullopt;
    RTCIceCandidate out;
    out.sdp = candidate->second.string_value();
    if (auto index = f.find("sdpMLineIndex"); index != f.end()) {
        if (!index->second.has_number_value()) return std::nullopt;
        const double v = index->second.number_value();
        if (!(v >= 0 && v <= 65535) || v != static_cast<int>(v)) return std::nullopt;
        out.sdpMLineIndex = static_cast<int>(v);
    }
    if (auto mid = f.find("sdpMid"); mid != f.end() && mid->second.has_string_value()) out.sdpMid = mid->second.string_value();
    return out;
}

std::optional<RTCSessionDescription> toRTC(const pelorix::SessionDescription& d, RTCSdpType expected) {
    auto type = RTCSessionDescription::typeForString(d.type());
    if (!type || *type != expected) return std::nullopt;
    return RTCSessionDescription(*type, d.sdp());
}

pelorix::SessionDescription toPB(const RTCSessionDescription& d) {
    pelorix::SessionDescription out;
    out.set_type(RTCSessionDescription::stringForType(d.type));
    out.set_sdp(d.sdp);
    return out;
}

}  // namespace

struct MediaSession::Impl : std::enable_shared_from_this<MediaSession::Impl> {
    // One peer connection and its negotiation state; the fields are touched only on `queue`.
    struct Side {
        pelorix::SignalTarget target;
        std::shared_ptr<RTCPeerConnection> pc;
        std::shared_ptr<RTCPeerConnectionDelegate> observer;
        bool hasRemote = false;
        int remotePending = 0;  // remote descriptions being applied
        std::vector<RTCIceCandidate> held;
    };

    // libwebrtc's callbacks of one connection, handed to the session's queue.
    struct Observer : RTCPeerConnectionDelegate {
        std::weak_ptr<Impl> owner;
        pelorix::SignalTarget target;
        void peerConnectionDidGenerateIceCandidate(const PeerConnection&, const RTCIceCandidate& c) override {
            if (auto o = owner.lock()) o->run([o, t = target, c] { o->sendCandidate(t, c); });
        }
        void peerConnectionDidOpenDataChannel(const PeerConnection&, const std::shared_ptr<RTCDataChannel>& ch) override {
            if (target != pelorix::PUBLISHER) return;
            if (auto o = owner.lock()) o->run([o, ch] { o->adoptClientChannel(ch); });
        }
    };

    // Messages on the client's publisher channels; the opening of the server's own channels.
    struct ChannelReceiver : RTCDataChannelDelegate {
        std::weak_ptr<Impl> owner;
        void dataChannel(const std::shared_ptr<RTCDataChannel>& ch, const RTCDataBuffer& buffer) override {
            if (auto o = owner.lock()) o->received(ch->label(), buffer);
        }
        void dataChannelDidChangeState(const std::shared_ptr<RTCDataChannel>& ch) override {
            if (ch->readyState() != RTCDataChannelState::open) return;
            if (auto o = owner.lock()) o->run([o] { o->flushPendingReliable(); });
        }
    };

    std::string room, sid;
    Send send;
    std::shared_ptr<MediaRouter> router;
    std::shared_ptr<platform::dispatch::DispatchQueue> queue = platform::dispatch::DispatchQueue::serial("devserver.media");
    std::atomic<bool> closed{false};

    Side publisher{pelorix::PUBLISHER}, subscriber{pelorix::SUBSCRIBER};
    std::shared_ptr<ChannelReceiver> receiver;
    std::vector<std::shared_ptr<RTCDataChannel>> clientChannels;
    std::shared_ptr<RTCDataChannel> reliable, lossy;  // the subscriber side's own channels
    // Reliable packets for this participant that came before its reliable channel opened: a reliable
    // packet is not dropped for being early. Bounded; the oldest go first when it overflows.
    std::deque<pelorix::DataPacket> pendingReliable;
    static constexpr size_t maxPendingReliable = 256;
    bool offerOutstanding = false, renegotiate = false, restartPending = false;

    mutable std::mutex countersMutex;
    MediaCounters counters;

    template <class F>
    void run(F f) {
        if (closed.load()) return;
        queue->async([self = shared_from_this(), f = std::move(f)] {
            if (!self->closed.load()) f();
        });
    }
    template <class F>
    void count(F f) {
        std::lock_guard lock(countersMutex);
        f(counters);
    }
    void respond(const SignalResponse& response) {
        if (!closed.load()) send(response);
    }

    Side& side(pelorix::SignalTarget target) { return target == pelorix::SUBSCRIBER ? subscriber : publisher; }

    void makeSide(Side& s) {
        auto observer = std::make_shared<Observer>();
        observer->owner = weak_from_this();
        observer->target = s.target;
        s.observer = observer;
        s.pc = serverFactory().peerConnection(serverConfiguration(), pcConstraints(), observer);
    }

    void start() {
        makeSide(publisher);
        makeSide(subscriber);
        receiver = std::make_shared<ChannelReceiver>();
        receiver->owner = weak_from_this();
        if (!publisher.pc || !subscriber.pc) return;
        RTCDataChannelConfiguration reliableConfig;  // ordered, unlimited retransmits
        RTCDataChannelConfiguration lossyConfig;
        lossyConfig.maxRetransmits = 0;
        reliable = subscriber.pc->dataChannel("_reliable", reliableConfig);
        lossy = subscriber.pc->dataChannel("_lossy", lossyConfig);
        if (reliable) reliable->setDelegate(receiver);
        negotiateSubscriber(false);
    }

    void sendCandidate(pelorix::SignalTarget target, const RTCIceCandidate& c) {
        SignalResponse response;
        response.mutable_trickle()->set_candidateinit(candidateJson(c));
        response.mutable_trickle()->set_target(target);
        respond(response);
    }

    // MARK: negotiation

    void negotiateSubscriber(bool iceRestart) {
        if (!subscriber.pc) return;
        if (offerOutstanding) {
            renegotiate = true;
            restartPending = restartPending || iceRestart;
            return;
        }
        offerOutstanding = true;
        RTCMediaConstraints constraints;
        if (iceRestart) constraints.mandatory["IceRestart"] = "true";
        auto self = shared_from_this();
        subscriber.pc->offer(constraints, [self](std::optional<RTCSessionDescription> offer, std::exception_ptr) {
            self->run([self, offer] {
                if (!offer) {
                    self->offerOutstanding = false;
                    return;
                }
                self->subscriber.pc->setLocalDescription(*offer, [self, offer](std::exception_ptr error) {
                    self->run([self, offer, error] {
                        if (error) {
                            self->offerOutstanding = false;
                            return;
                        }
                        SignalResponse response;
                        *response.mutable_offer() = toPB(*offer);
                        self->count([](MediaCounters& c) { ++c.subscriberOffers; });
                        self->respond(response);
                    });
                });
            });
        });
    }

    // Applies a remote description to a side; `then` runs on the queue with whether it worked.
    void applyRemote(Side& s, const RTCSessionDescription& d, std::function<void(bool)> then) {
        ++s.remotePending;
        auto self = shared_from_this();
        const auto target = s.target;
        s.pc->setRemoteDescription(d, [self, target, then = std::move(then)](std::exception_ptr error) {
            self->run([self, target, error, then] {
                Side& side = self->side(target);
                --side.remotePending;
                if (!error) side.hasRemote = true;
                self->flushHeld(side);
                then(!error);
            });
        });
    }

    void handleOffer(const pelorix::SessionDescription& offer) {
        auto d = toRTC(offer, RTCSdpType::offer);
        if (!d || !publisher.pc) return;
        auto self = shared_from_this();
        applyRemote(publisher, *d, [self](bool ok) {
            if (!ok) return;
            self->publisher.pc->answer({}, [self](std::optional<RTCSessionDescription> answer, std::exception_ptr) {
                if (!answer) return;
                self->run([self, answer] {
                    self->publisher.pc->setLocalDescription(*answer, [self, answer](std::exception_ptr error) {
                        if (error) return;
                        self->run([self, answer] {
                            SignalResponse response;
                            *response.mutable_answer() = toPB(*answer);
                            self->count([](MediaCounters& c) { ++c.offersAnswered; });
                            self->respond(response);
                        });
                    });
                });
            });
        });
    }

    void handleAnswer(const pelorix::SessionDescription& answer) {
        auto d = toRTC(answer, RTCSdpType::answer);
        if (!d || !subscriber.pc || !offerOutstanding) return;
        auto self = shared_from_this();
        applyRemote(subscriber, *d, [self](bool) {
            self->offerOutstanding = false;
            if (self->renegotiate) {
                const bool restart = self->restartPending;
                self->renegotiate = self->restartPending = false;
                self->negotiateSubscriber(restart);
            }
        });
    }

    void handleTrickle(const pelorix::TrickleRequest& trickle) {
        auto candidate = parseCandidate(trickle.candidateinit());
        if (!candidate) {
            count([](MediaCounters& c) { ++c.candidatesRefused; });
            return;
        }
        Side& s = side(trickle.target() == pelorix::SUBSCRIBER ? pelorix::SUBSCRIBER : pelorix::PUBLISHER);
        if (!s.pc) return;
        if (!s.hasRemote || s.remotePending > 0) {
            s.held.push_back(*candidate);
            return;
        }
        addCandidate(s, *candidate);
    }

    void flushHeld(Side& s) {
        if (!s.hasRemote || s.remotePending > 0) return;
        for (const auto& c : std::exchange(s.held, {})) addCandidate(s, c);
    }

    void addCandidate(Side& s, const RTCIceCandidate& c) {
        auto self = shared_from_this();
        s.pc->addIceCandidate(c, [self](std::exception_ptr error) {
            self->count([error](MediaCounters& c) { error ? ++c.candidatesRefused : ++c.candidatesAdded; });
        });
    }

    // MARK: data

    void adoptClientChannel(const std::shared_ptr<RTCDataChannel>& ch) {
        clientChannels.push_back(ch);
        ch->setDelegate(receiver);
    }

    // On libwebrtc's thread: decode and hand to the router (which hops to each receiver's queue).
    void received(const std::string& label, const RTCDataBuffer& buffer) {
        if (closed.load()) return;
        auto packet = pelorix::decodeBinary<pelorix::DataPacket>(
            std::string_view(reinterpret_cast<const char*>(buffer.data.data()), buffer.data.size()));
        if (!packet || packet->value_case() != pelorix::DataPacket::kUser) {
            count([](MediaCounters& c) { ++c.packetsDropped; });
            return;
        }
        count([](MediaCounters& c) { ++c.packetsReceived; });
        const auto kind = label == "_lossy" ? pelorix::DataPacket::LOSSY : pelorix::DataPacket::RELIABLE;
        if (router) router->forward(room, sid, packet->user(), kind);
    }

    void flushPendingReliable() {
        if (!reliable || reliable->readyState() != RTCDataChannelState::open) return;
        for (auto& packet : std::exchange(pendingReliable, {})) deliver(packet);
    }

    void deliver(const pelorix::DataPacket& packet) {
        auto& ch = packet.kind() == pelorix::DataPacket::LOSSY ? lossy : reliable;
        if (packet.kind() != pelorix::DataPacket::LOSSY && ch && ch->readyState() == RTCDataChannelState::connecting) {
            if (pendingReliable.size() == maxPendingReliable) pendingReliable.pop_front();
            pendingReliable.push_back(packet);
            return;
        }
        if (!ch || ch->readyState() != RTCDataChannelState::open) return;
        std::string bytes = packet.SerializeAsString();
        if (ch->sendData(RTCDataBuffer(std::vector<uint8_t>(bytes.begin(), bytes.end()), true))) {
            count([](MediaCounters& c) { ++c.packetsDelivered; });
        }
    }

    void shutdown() {
        for (auto& ch : clientChannels) ch->setDelegate({});
        for (auto* s : {&publisher, &subscriber}) {
            if (!s->pc) continue;
            s->pc->setDelegate({});
            s->pc->close();
        }
        if (reliable) reliable->close();
        if (lossy) lossy->close();
    }
};

MediaSession::MediaSession(std::string room, std::string participantSid, Send send, std::shared_ptr<MediaRouter> router)
    : room_(std::move(room)), participantSid_(std::move(participantSid)), impl_(std::make_shared<Impl>()) {
    impl_->room = room_;
    impl_->sid = participantSid_;
    impl_->send = std::move(send);
    impl_->router = std::move(router);
}

std::shared_ptr<MediaSession> MediaSession::create(std::string room, std::string participantSid, Send send,
                                                   std::shared_ptr<MediaRouter> router) {
    return std::shared_ptr<MediaSession>(
        new MediaSession(std::move(room), std::move(participantSid), std::move(send), std::move(router)));
}

MediaSession::~MediaSession() { close(); }

void MediaSession::start() {
    impl_->run([impl = impl_] { impl->start(); });
}

void MediaSession::handleOffer(const pelorix::SessionDescription& offer) {
    impl_->run([impl = impl_, offer] { impl->handleOffer(offer); });
}

void MediaSession::handleAnswer(const pelorix::SessionDescription& answer) {
    impl_->run([impl = impl_, answer] { impl->handleAnswer(answer); });
}

void MediaSession::handleTrickle(const pelorix::TrickleRequest& trickle) {
    impl_->run([impl = impl_, trickle] { impl->handleTrickle(trickle); });
}

void MediaSession::negotiateSubscriber(bool iceRestart) {
    impl_->run([impl = impl_, iceRestart] { impl->negotiateSubscriber(iceRestart); });
}

void MediaSession::deliver(const pelorix::DataPacket& packet) {
    impl_->run([impl = impl_, packet] { impl->deliver(packet); });
}

void MediaSession::close() {
    if (impl_->closed.exchange(true)) return;
    // Waits: a connection still closing when the process ends would run libwebrtc's last
    // statistics while the process tears its libraries down.
    if (impl_->queue->isCurrent()) {
        impl_->shutdown();
    } else {
        impl_->queue->sync([&] { impl_->shutdown(); });
    }
}

RTCPeerConnectionState MediaSession::publisherState() const {
    return impl_->queue->sync([&] { return impl_->publisher.pc ? impl_->publisher.pc->connectionState() : RTCPeerConnectionState::new_; });
}

RTCPeerConnectionState MediaSession::subscriberState() const {
    return impl_->queue->sync([&] { return impl_->subscriber.pc ? impl_->subscriber.pc->connectionState() : RTCPeerConnectionState::new_; });
}

bool MediaSession::subscriberChannelsOpen() const {
    return impl_->queue->sync([&] {
        return impl_->reliable && impl_->lossy && impl_->reliable->readyState() == RTCDataChannelState::open &&
               impl_->lossy->readyState() == RTCDataChannelState::open;
    });
}

MediaCounters MediaSession::counters() const {
    std::lock_guard lock(impl_->countersMutex);
    return impl_->counters;
}

}  // namespace pelorix::devserver
