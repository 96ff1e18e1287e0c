#include "devserver/MediaSession.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <sstream>
#include <vector>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include "Pelorix/Protos/MessageCodec.h"
#include "devserver/FrameForwarder.h"
#include "devserver/MediaRouter.h"
#include "devserver/OfferedSenders.h"
#include "devserver/AudioCodecSdp.h"
#include "devserver/SimulcastSdp.h"
#include "platform/logging/Logging.h"
#include "platform/webrtc/RTCPeerConnectionFactory.h"
#include "platform/webrtc/RTCTypes.h"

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
using platform::webrtc::RTCAudioTrack;
using platform::webrtc::RTCMediaStream;
using platform::webrtc::RTCMediaStreamTrack;
using platform::webrtc::RTCRtpReceiver;
using platform::webrtc::RTCRtpTransceiver;
using platform::webrtc::RTCRtpTransceiverDirection;
using platform::webrtc::RTCRtpTransceiverInit;
using platform::webrtc::RTCVideoSource;
using platform::webrtc::RTCVideoTrack;

namespace {

// Where the bandwidth estimate of a subscriber connection starts (see makeSide).
constexpr int kSubscriberStartBitrateBps = 2'000'000;

// What a session reads of the RTP headers its publisher connection receives, on the network
// thread: the simulcast sections of the form applied (by mid), and the layer of each SSRC told so
// far. Kept apart from the session, so that the network thread never holds the session itself.
struct HeaderWatch {
    struct Section {
        int midId = 0, ridId = 0;
        std::set<std::string> rids;
    };
    std::mutex mutex;
    std::map<std::string, Section> sections;                         // guarded by mutex
    std::map<uint32_t, std::pair<std::string, std::string>> told;  // guarded by mutex
    static constexpr size_t maxTold = 64;
    // Set before the watch is registered, then only read.
    std::weak_ptr<MediaSession::Impl> owner;
    std::shared_ptr<platform::dispatch::DispatchQueue> queue;

    // The layer (client's mid, rid) a packet of a watched section tells of the first time its SSRC
    // comes with it; none otherwise.
    std::optional<std::pair<std::string, std::string>> newLayer(const platform::webrtc::RTCReceivedRtpHeader& header) {
        std::lock_guard lock(mutex);
        if (sections.empty()) return std::nullopt;
        if (auto known = told.find(header.ssrc); known != told.end() && sections.count(known->second.first)) {
            return std::nullopt;
        }
        auto value = [&](int id) -> std::optional<std::string> {
            for (const auto& [extensionId, bytes] : header.extensions) {
                if (extensionId == id) return bytes;
            }
            return std::nullopt;
        };
        std::optional<std::string> mid, rid;
        for (const auto& [sectionMid, section] : sections) {
            mid = value(section.midId);
            rid = value(section.ridId);
            if (mid && rid) break;
        }
        if (!mid || !rid) return std::nullopt;
        auto section = sections.find(*mid);
        if (section == sections.end() || !section->second.rids.count(*rid)) return std::nullopt;
        if (told.size() >= maxTold) told.clear();
        told[header.ssrc] = {*mid, *rid};
        return std::pair(*mid, *rid);
    }
};

// The sessions' watches by the local UDP ports of their publisher connections.
struct PublisherPorts {
    std::mutex mutex;
    std::map<uint16_t, std::weak_ptr<HeaderWatch>> watches;
};
PublisherPorts& publisherPorts() {
    static auto* ports = new PublisherPorts();
    return *ports;
}

void sawRtpHeader(const platform::webrtc::RTCReceivedRtpHeader& header);

// The server's own factory, made on first use and kept for the process (everything it makes must
// go before it, and sessions may end late).
RTCPeerConnectionFactory& serverFactory() {
    static auto* factory = [] {
        platform::webrtc::RTCPeerConnectionFactoryOptions options;
        options.receivedRtpHeaders = sawRtpHeader;
        auto* f = new RTCPeerConnectionFactory(false, nullptr, nullptr, options);
        // A server has no microphone: its senders carry only what it forwards.
        if (auto adm = f->audioDeviceModule()) adm->setCapturesAudio(false);
        return f;
    }();
    return *factory;
}

// The simulcast layer id of a quality ("q", "h", "f"); none for OFF.
std::string layerId(pelorix::VideoQuality quality) {
    switch (quality) {
        case pelorix::LOW: return "q";
        case pelorix::MEDIUM: return "h";
        case pelorix::HIGH: return "f";
        default: return "";
    }
}

pelorix::VideoQuality qualityOf(const std::string& layer) {
    if (layer == "q") return pelorix::LOW;
    if (layer == "h") return pelorix::MEDIUM;
    return pelorix::HIGH;
}

// The layer a subscriber gets of a video track: the one its settings name (by size: the smallest
// layer at least as large as asked for, else the largest; else by quality), or the nearest lower
// one the publisher sends, else the lowest above. A track sent as one stream has one choice.
std::string chooseLayer(const PublishedTrack& track, const TrackSettingsState& settings) {
    if (track.video.empty()) return "";
    if (track.video.size() == 1) return track.video.begin()->first;
    pelorix::VideoQuality wanted = settings.quality;
    if (settings.width > 0 || settings.height > 0) {
        std::optional<pelorix::VideoQuality> fit;
        pelorix::VideoQuality largest = pelorix::LOW;
        for (const auto& layer : track.info.layers()) {
            if (!track.video.count(layerId(layer.quality()))) continue;
            if (layer.quality() > largest) largest = layer.quality();
            if (layer.width() >= settings.width && layer.height() >= settings.height && (!fit || layer.quality() < *fit)) {
                fit = layer.quality();
            }
        }
        wanted = fit.value_or(largest);
    }
    if (wanted == pelorix::OFF) wanted = pelorix::HIGH;
    for (int q = wanted; q >= pelorix::LOW; --q) {
        if (track.video.count(layerId(static_cast<pelorix::VideoQuality>(q)))) return layerId(static_cast<pelorix::VideoQuality>(q));
    }
    for (int q = wanted + 1; q <= pelorix::HIGH; ++q) {
        if (track.video.count(layerId(static_cast<pelorix::VideoQuality>(q)))) return layerId(static_cast<pelorix::VideoQuality>(q));
    }
    return track.video.begin()->first;
}

RTCConfiguration serverConfiguration() {
    RTCConfiguration c;  // no ICE servers: host candidates only, loopback included
    c.sdpSemantics = platform::webrtc::RTCSdpSemantics::unifiedPlan;
    c.continualGatheringPolicy = platform::webrtc::RTCContinualGatheringPolicy::gatherContinually;
    c.bundlePolicy = platform::webrtc::RTCBundlePolicy::maxBundle;
    // The server shows nothing: a decoded frame goes to the forwarding at once. Held for its
    // showing time instead, frames were dropped for seconds after a stall of the network or of
    // the server (the receiver's timing then runs seconds ahead, and every later frame is due
    // before one already passed on).
    c.prerendererSmoothing = false;
    // Nor is a frame held for its showing time before it is decoded. After a stall of the server
    // the first packets it reads are those that waited in its sockets since the stall began: the
    // receiver's timing takes them as the network's delay, puts the showing time of every newer
    // frame seconds ahead, and decoded nothing for seconds (3 to 5 s after a 5 s stall).
    c.decodeWithoutPlayoutDelay = true;
    // What the server sends is its live picture, encoded the moment it is forwarded: subscribers
    // show each frame as soon as they have decoded it. A stall of the server can catch a frame in
    // its encoder or its pacer, which then leaves seconds after the frames before it; timed by
    // their arrival, that one frame put the showing time of the frames after it 2 to 3 s ahead at
    // the subscriber, and its picture stayed frozen that long after the server ran again.
    c.sendWithoutPlayoutDelay = true;
    // Media over IPv4 only, as a server with one address for its media is reached. On loopback a
    // client pairs with both 127.0.0.1 and ::1; after an ICE restart (a client resuming from a stall
    // of the server, for one) its selected pair moved between the two, and each move is a new
    // network route to libwebrtc: it drops what it had learnt of the path, starts the estimate of
    // the sending bandwidth again and can leave a publisher sending its smallest layer at a few
    // frames a second for 10 s and more.
    c.disableIPV6 = true;
    // Media over UDP only, as on loopback it always can. libwebrtc gives an ICE-TCP connection whose
    // socket closed (its client gone, or dropping it during a stall of the server) 5 s to come back
    // before it tears it down, and tears down any connection silent for 30 s. A server stalled
    // across both meets them in one go when it runs again: the second teardown finds the connection
    // already cut from its port and aborts the process. UDP connections have no such wait.
    c.tcpCandidatePolicy = platform::webrtc::RTCTcpCandidatePolicy::disabled;
    return c;
}

// The server's debug log: the steps of each negotiation and of the media's way through it, for
// following where time goes (a trace handler stamps each line).
void trace(const std::string& sid, const std::string& message) {
    static const platform::logging::Logger logger("devserver");
    if (logger.handler() && logger.handler()->logLevel() <= platform::logging::Level::debug) {
        logger.log(platform::logging::Level::debug, sid + ": " + message, "MediaSession", __FILE__, "trace", __LINE__);
    }
}

const char* sideName(pelorix::SignalTarget target) { return target == pelorix::SUBSCRIBER ? "subscriber" : "publisher"; }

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
        std::string sid;
        void peerConnectionDidChangeConnectionState(const PeerConnection&, RTCPeerConnectionState state) override {
            trace(sid, std::string(sideName(target)) + " connection " + platform::webrtc::toString(state));
        }
        void peerConnectionDidGenerateIceCandidate(const PeerConnection&, const RTCIceCandidate& c) override {
            if (auto o = owner.lock()) o->run([o, t = target, c] { o->sendCandidate(t, c); });
        }
        void peerConnectionDidOpenDataChannel(const PeerConnection&, const std::shared_ptr<RTCDataChannel>& ch) override {
            if (target != pelorix::PUBLISHER) return;
            if (auto o = owner.lock()) o->run([o, ch] { o->adoptClientChannel(ch); });
        }
        void peerConnectionDidAddReceiver(const PeerConnection&, const std::shared_ptr<RTCRtpReceiver>& r,
                                          const std::vector<std::shared_ptr<RTCMediaStream>>&) override {
            if (target != pelorix::PUBLISHER) return;
            if (auto o = owner.lock()) o->run([o, r] { o->adoptReceiver(r); });
        }
        void peerConnectionDidRemoveReceiver(const PeerConnection&, const std::shared_ptr<RTCRtpReceiver>& r) override {
            if (target != pelorix::PUBLISHER) return;
            if (auto o = owner.lock()) o->run([o, r] { o->dropReceiver(r); });
        }
    };

    // One published track forwarded to this participant: a track of the server's own (its id the
    // track sid) on a send-only transceiver of the subscriber connection.
    struct Forward {
        std::shared_ptr<const PublishedTrack> source;
        std::shared_ptr<RTCMediaStreamTrack> track;
        std::shared_ptr<RTCVideoSource> videoSource;
        std::shared_ptr<FrameForwarder> frames;  // video
        std::shared_ptr<RTCRtpTransceiver> transceiver;
        std::string layer;
        bool enabled = true;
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
    // A subscriber offer is being made: asked of the connection and not yet sent (or failed). It may
    // carry a track dropped meanwhile, so a departure waits for it (see relay), and so does every
    // response relayed after that departure, in order.
    bool offerInMaking = false;
    std::vector<SignalResponse> heldBack;
    // Set once the participant leaves for good: media arriving from then on is not published.
    bool publishingStopped = false;
    // The server's own form of the client's last publisher offer, while it split simulcast sections:
    // publisher candidates name their section in the form of the side that made them.
    std::optional<SplitOffer> publisherForm;
    std::string publisherUfrag;  // of the last publisher offer
    std::string appliedPublisherOffer;  // the form of the last publisher offer applied
    // The client's last publisher offer (as the server reads it) while it has simulcast sections,
    // and the SSRCs of their layers learnt from the packets: each new one applies the server's
    // form again, answered here only (the client's answer stays as it was).
    std::string clientPublisherOffer;
    LayerSsrcs layerSsrcs;
    // One publisher negotiation at a time: a client's offer that comes meanwhile waits (the last
    // one), and so does a new form with learnt SSRCs.
    bool publisherBusy = false;
    std::optional<pelorix::SessionDescription> waitingOffer;
    bool reapplyWanted = false;

    std::shared_ptr<HeaderWatch> headers = std::make_shared<HeaderWatch>();

    // The subscriber offer awaiting its answer: its origin ("o=" line: session id and version, which
    // a client keeps in the description it applied), and the connection it went out on. The origin
    // of the last answer applied: a client's answers each carry a version of their own, so an
    // answer that comes again (in a sync state and as itself) is applied once.
    std::string outstandingOfferOrigin;
    uint64_t outstandingOfferConnection = 0;
    std::string lastAnswerOrigin;
    bool answerApplying = false;  // the outstanding offer's answer is being applied
    // Counts the signalling connections the participant's responses went to; a send and a change of
    // connection never overlap (sendMutex), so each response is known to have gone to one of them.
    std::mutex sendMutex;
    uint64_t connection = 1;  // guarded by sendMutex

    // The "o=" line of an SDP without its address part ("<user> <session id> <version>"), or empty.
    static std::string origin(const std::string& sdp) {
        auto at = sdp.rfind("o=", 0) == 0 ? 0 : sdp.find("\no=");
        if (at == std::string::npos) return {};
        at += sdp[at] == '\n' ? 3 : 2;
        auto end = sdp.find_first_of("\r\n", at);
        std::string line = sdp.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // "<user> <session id> <version> IN IP4 <address>": the first three fields.
        size_t fields = 0, cut = 0;
        for (; cut < line.size(); ++cut) {
            if (line[cut] == ' ' && ++fields == 3) break;
        }
        return line.substr(0, cut);
    }

    // The first "a=ice-ufrag:" value of an SDP, or empty.
    static std::string iceUfrag(const std::string& sdp) {
        static const std::string key = "a=ice-ufrag:";
        auto at = sdp.find(key);
        if (at == std::string::npos) return {};
        at += key.size();
        auto end = sdp.find_first_of("\r\n", at);
        return sdp.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    PhaseHandler phaseHandler;

    // Publisher side: add-track requests answered (by cid) and the media received for them.
    std::map<std::string, pelorix::TrackInfo> expected;
    std::vector<std::shared_ptr<RTCRtpReceiver>> unmatched;  // media whose add-track has not come yet
    std::map<std::string, std::string> receiverTracks;        // receiver id -> published track sid
    std::map<std::string, std::shared_ptr<PublishedTrack>> published;  // by track sid
    std::map<std::string, std::shared_ptr<PublishedTrack>> publishedByCid;
    // Publisher sections by mid: those that carried a sender in some offer, and those that never
    // did and already stood for a filed track withdrawn before it was offered.
    std::set<std::string> sendingMids;
    std::set<std::string> withdrawnMids;

    // Subscriber side: the tracks of others that this participant may receive, what it unsubscribed
    // from, its settings per track, and what is forwarded now.
    std::map<std::string, std::shared_ptr<const PublishedTrack>> available;
    std::set<std::string> unsubscribed;
    std::set<std::string> denied;  // tracks the publisher's permissions keep from this participant
    std::map<std::string, TrackSettingsState> settings;
    std::map<std::string, Forward> forwards;
    // Transceivers of tracks unsubscribed from, kept so that a new subscription sends on the same
    // sender again (its id, and so the track id the client sees, stays the track sid).
    std::map<std::string, std::shared_ptr<RTCRtpTransceiver>> idle;

    mutable std::mutex countersMutex;
    MediaCounters counters;
    std::deque<ReceivedUserPacket> receivedPackets;  // guarded by countersMutex
    static constexpr size_t maxReceivedPackets = 256;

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
    // Sends on the participant's signalling connection; returns the connection it went to.
    uint64_t respond(const SignalResponse& response) {
        std::lock_guard lock(sendMutex);
        if (!closed.load()) send(response);
        return connection;
    }

    Side& side(pelorix::SignalTarget target) { return target == pelorix::SUBSCRIBER ? subscriber : publisher; }

    void makeSide(Side& s) {
        auto observer = std::make_shared<Observer>();
        observer->owner = weak_from_this();
        observer->target = s.target;
        observer->sid = sid;
        s.observer = observer;
        s.pc = serverFactory().peerConnection(serverConfiguration(), pcConstraints(), observer);
        // The server decodes what it receives and encodes it again for each subscriber. A forwarding
        // server adds no encoder of its own, so this one should not add a slow start either: at
        // libwebrtc's default start estimate (300 kbit/s) the pacer takes over a second to send the
        // first key frame of a detailed picture (a screen share's is 100 KB or more). On loopback
        // the subscriber side starts where it can send that at once.
        if (s.pc && s.target == pelorix::SUBSCRIBER) {
            (void)s.pc->setBitrate(std::nullopt, kSubscriberStartBitrateBps, std::nullopt);
        }
    }

    void start() {
        headers->owner = weak_from_this();
        headers->queue = queue;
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
        if (target == pelorix::PUBLISHER) watchPort(c.sdp);
        RTCIceCandidate out = c;
        if (target == pelorix::PUBLISHER && publisherForm) {
            auto tag = candidateTagInOffer(*publisherForm, {c.sdpMid, c.sdpMLineIndex});
            out.sdpMid = tag.mid;
            out.sdpMLineIndex = tag.mlineIndex;
        }
        SignalResponse response;
        response.mutable_trickle()->set_candidateinit(candidateJson(out));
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
        offerInMaking = true;
        RTCMediaConstraints constraints;
        if (iceRestart) constraints.mandatory["IceRestart"] = "true";
        auto self = shared_from_this();
        subscriber.pc->offer(constraints, [self](std::optional<RTCSessionDescription> offer, std::exception_ptr) {
            self->run([self, offer] {
                if (!offer) {
                    self->offerOutstanding = false;
                    self->offerDone();
                    return;
                }
                self->subscriber.pc->setLocalDescription(*offer, [self, offer](std::exception_ptr error) {
                    self->run([self, offer, error] {
                        if (error) {
                            self->offerOutstanding = false;
                            self->offerDone();
                            return;
                        }
                        SignalResponse response;
                        // The client is offered audio as Opus only (the server's own description
                        // keeps the rest; the client's answer picks from what it was sent).
                        *response.mutable_offer() =
                            toPB(RTCSessionDescription(RTCSdpType::offer, keepOnlyOpusAudio(offer->sdp).sdp));
                        trace(self->sid, "subscriber offer sent");
                        self->phase(SessionPhase::beforeSubscriberOffer);
                        self->count([](MediaCounters& c) { ++c.subscriberOffers; });
                        self->outstandingOfferOrigin = origin(offer->sdp);
                        self->outstandingOfferConnection = self->respond(response);
                        self->phase(SessionPhase::afterSubscriberOffer);
                        self->offerDone();
                    });
                });
            });
        });
    }

    // The offer being made was sent, or failed: what waited for it goes now.
    void offerDone() {
        offerInMaking = false;
        for (const auto& response : std::exchange(heldBack, {})) respond(response);
    }

    // Whether a response tells of a participant's departure (an update listing it DISCONNECTED).
    static bool announcesDeparture(const SignalResponse& response) {
        if (!response.has_update()) return false;
        const auto& infos = response.update().participants();
        return std::any_of(infos.begin(), infos.end(), [](const pelorix::ParticipantInfo& info) {
            return info.state() == pelorix::ParticipantInfo::DISCONNECTED;
        });
    }

    // A response of the room for this participant. A departure goes after the offer being made: that
    // offer was asked for before the departed participant's tracks were dropped here, and may still
    // carry them, while no offer sent after the departure may.
    void relay(const SignalResponse& response) {
        if (offerInMaking && (!heldBack.empty() || announcesDeparture(response))) {
            heldBack.push_back(response);
            return;
        }
        respond(response);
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
        if (publisherBusy) {
            waitingOffer = offer;
            return;
        }
        auto d = toRTC(offer, RTCSdpType::offer);
        if (!d || !publisher.pc) return;
        publisherBusy = true;
        // An offer whose ICE credentials differ from the previous offer's restarts ICE.
        auto ufrag = iceUfrag(d->sdp);
        bool restart = !publisherUfrag.empty() && ufrag != publisherUfrag;
        publisherUfrag = ufrag;
        if (restart) phase(SessionPhase::publisherIceRestart);
        trace(sid, "publisher offer received");
        dropWithdrawnFilings(d->sdp);
        // Audio is received as Opus only: the answer then names no other audio codec.
        d->sdp = keepOnlyOpusAudio(d->sdp).sdp;
        // Each simulcast layer is received as a section of its own; should libwebrtc refuse that
        // form, the offer is answered as it came (simulcast then arrives as one stream).
        auto split = splitSimulcastOffer(d->sdp, appliedPublisherOffer, layerSsrcs);
        if (split.simulcast.empty()) {
            setPublisherForm(std::nullopt, "");
            return answerOffer(*d, {}, std::nullopt);
        }
        setPublisherForm(split, d->sdp);
        answerOffer(RTCSessionDescription(RTCSdpType::offer, split.sdp), split.simulcast, *d);
    }

    // The negotiation under way ended (answered, or failed): what waited for it goes now.
    void publisherDone() {
        publisherBusy = false;
        if (auto offer = std::exchange(waitingOffer, std::nullopt)) return handleOffer(*offer);
        if (reapplyWanted) reapplyForm();
    }

    void setPublisherForm(std::optional<SplitOffer> form, const std::string& clientOffer) {
        publisherForm = std::move(form);
        clientPublisherOffer = publisherForm ? clientOffer : "";
        std::lock_guard lock(headers->mutex);
        headers->sections.clear();
        if (!publisherForm) return;
        for (const auto& section : publisherForm->simulcast) {
            auto& w = headers->sections[section.mid];
            w.midId = section.midExtensionId;
            w.ridId = section.ridExtensionId;
            w.rids = {section.rids.begin(), section.rids.end()};
        }
    }

    // A layer's SSRC, read from its packets: the form is applied again with it.
    void learnLayer(const std::string& mid, const std::string& rid, uint32_t ssrc) {
        auto& known = layerSsrcs[{mid, rid}];
        if (known == ssrc) return;
        known = ssrc;
        trace(sid, "layer " + rid + " of section " + mid + " arrives with SSRC " + std::to_string(ssrc));
        reapplyWanted = true;
        if (!publisherBusy) reapplyForm();
    }

    // The client's last offer applied again in the server's form with the layers' SSRCs learnt,
    // and answered on the server only: nothing the client negotiated changes.
    void reapplyForm() {
        reapplyWanted = false;
        if (!publisherForm || clientPublisherOffer.empty() || !publisher.pc) return;
        auto form = splitSimulcastOffer(clientPublisherOffer, appliedPublisherOffer, layerSsrcs);
        if (form.simulcast.empty() || form.sdp == appliedPublisherOffer) return;
        publisherBusy = true;
        auto self = shared_from_this();
        const std::string formSdp = form.sdp;
        applyRemote(publisher, RTCSessionDescription(RTCSdpType::offer, formSdp), [self, form, formSdp](bool ok) {
            if (!ok) {
                trace(self->sid, "the form with the layers' SSRCs was refused");
                return self->publisherDone();
            }
            self->appliedPublisherOffer = formSdp;
            self->publisherForm = form;
            self->publisher.pc->answer({}, [self](std::optional<RTCSessionDescription> answer, std::exception_ptr) {
                self->run([self, answer] {
                    if (!answer) return self->publisherDone();
                    self->publisher.pc->setLocalDescription(*answer, [self](std::exception_ptr) {
                        self->run([self] {
                            trace(self->sid, "publisher form applied again with the layers' SSRCs");
                            self->publisherDone();
                        });
                    });
                });
            });
        });
    }

    // The local port of a publisher candidate ("candidate:<foundation> <component> <protocol>
    // <priority> <address> <port> typ ..."): packets arriving on it are this session's.
    void watchPort(const std::string& candidate) {
        std::istringstream in(candidate);
        std::string field;
        unsigned long port = 0;
        for (int i = 0; i < 6 && in >> field; ++i) {
            if (i == 2 && field != "udp" && field != "UDP") return;
            if (i == 5) port = std::strtoul(field.c_str(), nullptr, 10);
        }
        if (port == 0 || port > 65535) return;
        auto& ports = publisherPorts();
        std::lock_guard lock(ports.mutex);
        std::erase_if(ports.watches, [](const auto& entry) { return entry.second.expired(); });
        ports.watches[static_cast<uint16_t>(port)] = headers;
    }

    void answerOffer(const RTCSessionDescription& d, std::vector<SimulcastSection> sections,
                     std::optional<RTCSessionDescription> fallback) {
        auto self = shared_from_this();
        const std::string offerSdp = d.sdp;
        applyRemote(publisher, d, [self, sections, fallback, offerSdp](bool ok) {
            if (!ok) {
                if (!fallback) return self->publisherDone();
                self->setPublisherForm(std::nullopt, "");
                self->answerOffer(*fallback, {}, std::nullopt);
                return;
            }
            self->appliedPublisherOffer = offerSdp;
            self->publisher.pc->answer({}, [self, sections, offerSdp](std::optional<RTCSessionDescription> answer, std::exception_ptr) {
                self->run([self, answer, sections, offerSdp] {
                    if (!answer) return self->publisherDone();
                    self->publisher.pc->setLocalDescription(*answer, [self, answer, sections, offerSdp](std::exception_ptr error) {
                        self->run([self, answer, sections, offerSdp, error] {
                            if (error) return self->publisherDone();
                            SignalResponse response;
                            *response.mutable_answer() = toPB(RTCSessionDescription(
                                RTCSdpType::answer, withOpusDtx(offerSdp, joinSimulcastAnswer(answer->sdp, sections),
                                                                self->dtxTracks())));
                            trace(self->sid, "publisher answer sent");
                            self->count([](MediaCounters& c) { ++c.offersAnswered; });
                            self->respond(response);
                            self->publisherDone();
                        });
                    });
                });
            });
        });
    }

    // The cids of the audio tracks announced with discontinuous transmission on.
    std::set<std::string> dtxTracks() const {
        std::set<std::string> out;
        for (const auto& [cid, info] : expected) {
            if (info.type() == pelorix::AUDIO && !info.disable_dtx()) out.insert(cid);
        }
        for (const auto& [cid, track] : publishedByCid) {
            if (track && track->info.type() == pelorix::AUDIO && !track->info.disable_dtx()) out.insert(cid);
        }
        return out;
    }

    void handleAnswer(const pelorix::SessionDescription& answer) {
        auto d = toRTC(answer, RTCSdpType::answer);
        if (!d || !subscriber.pc || !offerOutstanding || answerApplying) return;
        // An answer taken already (it came in a sync state too) answers no later offer.
        const auto answerOrigin = origin(d->sdp);
        if (!answerOrigin.empty() && answerOrigin == lastAnswerOrigin) return;
        lastAnswerOrigin = answerOrigin;
        answerApplying = true;
        auto self = shared_from_this();
        applyRemote(subscriber, *d, [self](bool) {
            trace(self->sid, "subscriber answer applied");
            self->answerApplying = false;
            self->offerOutstanding = false;
            self->takeBackRejected();
            if (self->renegotiate) {
                const bool restart = self->restartPending;
                self->renegotiate = self->restartPending = false;
                self->negotiateSubscriber(restart);
            }
        });
    }

    // A resumed client tells what its subscriber connection has: the offer it applied last and its
    // answer. It restarts ICE and waits for a new offer, which can go only once the offer still
    // awaiting its answer is settled. The answer may have been lost with the connection before
    // (it is taken from the sync state); the client may still be answering (its answer comes on
    // this connection); or the offer itself was lost with the connection: it is taken back, and
    // a new one made.
    void handleSyncState(const pelorix::SyncState& state) {
        if (!subscriber.pc) return;
        if (!offerOutstanding || offerInMaking) return negotiateSubscriber(true);
        const bool clientHasOffer = state.has_offer() && origin(state.offer().sdp()) == outstandingOfferOrigin;
        if (clientHasOffer) {
            renegotiate = restartPending = true;
            const auto answerOrigin = state.has_answer() ? origin(state.answer().sdp()) : std::string();
            if (answerOrigin.empty() || answerOrigin == lastAnswerOrigin) return;  // still answering
            trace(sid, "the answer to the last subscriber offer came with the sync state");
            return handleAnswer(state.answer());
        }
        uint64_t current = 0;
        {
            std::lock_guard lock(sendMutex);
            current = connection;
        }
        if (outstandingOfferConnection == current) {
            // On its way to the client on this connection: answered in turn.
            renegotiate = restartPending = true;
            return;
        }
        trace(sid, "the last subscriber offer was lost with the connection: taken back and made again");
        auto self = shared_from_this();
        subscriber.pc->setLocalDescription(RTCSessionDescription(RTCSdpType::rollback, ""), [self](std::exception_ptr) {
            self->run([self] {
                self->offerOutstanding = false;
                self->renegotiate = self->restartPending = false;
                self->negotiateSubscriber(true);
            });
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

    void addCandidate(Side& s, RTCIceCandidate c) {
        if (s.target == pelorix::PUBLISHER && publisherForm) {
            auto tag = candidateTagInSplit(*publisherForm, {c.sdpMid, c.sdpMLineIndex});
            c.sdpMid = tag.mid;
            c.sdpMLineIndex = tag.mlineIndex;
        }
        auto self = shared_from_this();
        s.pc->addIceCandidate(c, [self](std::exception_ptr error) {
            self->count([error](MediaCounters& c) { error ? ++c.candidatesRefused : ++c.candidatesAdded; });
        });
    }

    void phase(SessionPhase p) {
        if (phaseHandler && !closed.load()) phaseHandler(p);
    }

    // MARK: publishing

    void expectTrack(const std::string& cid, const pelorix::TrackInfo& info) {
        expected[cid] = info;
        std::vector<std::shared_ptr<RTCRtpReceiver>> waiting;
        for (auto it = unmatched.begin(); it != unmatched.end();) {
            auto track = (*it)->track();
            if (track && (track->trackId() == cid || track->trackId().rfind(cid + "#", 0) == 0)) {
                waiting.push_back(*it);
                it = unmatched.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& receiver : waiting) adoptReceiver(receiver);
    }

    // A filed track (its add-track answered) whose sender the client removed before any offer
    // carried it: the offer has no sender for it, and the removed sender left a section that never
    // carried one. Each such section stands for one filed track of its kind. The filed tracks of a
    // kind that an offer does not send are dropped once as many such sections stand for them; with
    // fewer, the offer may have been made before a sender was added (a publish still under way), and
    // they wait for the next offer, which sends those senders and leaves the withdrawn ones.
    void dropWithdrawnFilings(const std::string& offerSdp) {
        const auto sections = offeredMediaSections(offerSdp);
        std::set<std::string> sent;
        for (const auto& s : sections) {
            if (s.trackId.empty()) continue;
            sent.insert(s.trackId);
            sendingMids.insert(s.mid);
        }
        for (const auto type : {pelorix::AUDIO, pelorix::VIDEO}) {
            const std::string kind = type == pelorix::AUDIO ? "audio" : "video";
            std::vector<std::string> silent;
            for (const auto& s : sections) {
                if (s.kind == kind && !sendingMids.count(s.mid) && !withdrawnMids.count(s.mid)) silent.push_back(s.mid);
            }
            std::vector<std::string> missing;  // by cid
            for (const auto& [cid, info] : expected) {
                if (info.type() == type && !sent.count(cid)) missing.push_back(cid);
            }
            if (missing.empty() || missing.size() > silent.size()) continue;
            for (size_t i = 0; i < missing.size(); ++i) {
                withdrawnMids.insert(silent[i]);
                const std::string trackSid = expected[missing[i]].sid();
                expected.erase(missing[i]);
                trace(sid, "track " + trackSid + " withdrawn before it was offered");
                if (router) router->unpublish(room, sid, trackSid);
            }
        }
    }

    // The received media of a track: matched to its add-track request by the media track's id
    // (the request's cid; "<cid>#<layer>" for a layer of a simulcast track), then published to the
    // room. Each further layer publishes the track again with that layer added.
    void adoptReceiver(const std::shared_ptr<RTCRtpReceiver>& receiver) {
        auto track = receiver ? receiver->track() : nullptr;
        if (!track || publishingStopped) return;
        std::string cid = track->trackId(), layer;
        if (auto hash = cid.rfind('#'); hash != std::string::npos) {
            layer = cid.substr(hash + 1);
            cid = cid.substr(0, hash);
        }
        std::shared_ptr<PublishedTrack> out;
        if (auto known = publishedByCid.find(cid); known != publishedByCid.end()) {
            out = std::make_shared<PublishedTrack>(*known->second);
        } else if (auto info = expected.find(cid); info != expected.end()) {
            out = std::make_shared<PublishedTrack>();
            out->room = room;
            out->participantSid = sid;
            out->info = info->second;
            expected.erase(info);
        } else {
            unmatched.push_back(receiver);
            return;
        }
        if (auto audio = std::dynamic_pointer_cast<RTCAudioTrack>(track)) {
            out->audio = audio;
        } else if (auto video = std::dynamic_pointer_cast<RTCVideoTrack>(track)) {
            out->video[layer] = video;
        } else {
            return;
        }
        receiverTracks[receiver->receiverId()] = out->sid();
        published[out->sid()] = out;
        publishedByCid[cid] = out;
        count([](MediaCounters& c) { ++c.tracksReceived; });
        trace(sid, "track " + out->sid() + " received" + (layer.empty() ? "" : " (layer " + layer + ")"));
        if (router) router->publish(out);
    }

    // The client removed a sender and renegotiated: its track is unpublished.
    void dropReceiver(const std::shared_ptr<RTCRtpReceiver>& receiver) {
        if (!receiver) return;
        std::erase(unmatched, receiver);
        auto it = receiverTracks.find(receiver->receiverId());
        if (it == receiverTracks.end()) return;
        const std::string trackSid = it->second;
        receiverTracks.erase(it);
        if (!published.erase(trackSid)) return;  // another layer of the track went first
        std::erase_if(publishedByCid, [&](const auto& entry) { return entry.second->sid() == trackSid; });
        if (router) router->unpublish(room, sid, trackSid);
    }

    // MARK: forwarding

    void offerTrack(const std::shared_ptr<const PublishedTrack>& track) {
        available[track->sid()] = track;
        if (auto it = forwards.find(track->sid()); it != forwards.end()) {
            // The same track with more layers: the layer is chosen again.
            it->second.source = track;
            apply(track->sid(), it->second, false);
            return;
        }
        if (!unsubscribed.count(track->sid())) attach(track->sid());
    }

    void setAllowed(const std::string& publisherSid, const std::string& trackSid, bool allowed) {
        const bool was = !denied.count(trackSid);
        if (was == allowed) return;
        if (allowed) {
            denied.erase(trackSid);
            if (!unsubscribed.count(trackSid)) attach(trackSid);
        } else {
            denied.insert(trackSid);
            detach(trackSid);
        }
        SignalResponse response;
        auto* update = response.mutable_subscription_permission_update();
        update->set_participant_sid(publisherSid);
        update->set_track_sid(trackSid);
        update->set_allowed(allowed);
        respond(response);
    }

    void dropTrack(const std::string& trackSid) {
        available.erase(trackSid);
        unsubscribed.erase(trackSid);
        denied.erase(trackSid);
        settings.erase(trackSid);
        if (auto parked = idle.find(trackSid); parked != idle.end()) {
            retire(parked->second);
            idle.erase(parked);
            negotiateSubscriber(false);
        }
        detach(trackSid);
    }

    void dropUnpublished() {
        if (!router) return;
        std::set<std::string> held;
        for (const auto& [trackSid, track] : available) held.insert(trackSid);
        for (const auto& [trackSid, f] : forwards) held.insert(trackSid);
        for (const auto& [trackSid, transceiver] : idle) held.insert(trackSid);
        for (const auto& trackSid : held) {
            if (router->publishedTrack(room, trackSid)) continue;
            trace(sid, "track " + trackSid + " was unpublished while this session was away: dropped");
            dropTrack(trackSid);
        }
    }

    // A transceiver whose track is gone for good is stopped: the next offer rejects its m-section
    // (no ssrc, no msid), the client frees its receive stream, the server its send stream, and once
    // both sides have rejected it the m-section is reused by the next track forwarded.
    void retire(const std::shared_ptr<RTCRtpTransceiver>& transceiver) {
        if (!transceiver || transceiver->isStopped()) return;
        (void)transceiver->stopStandard();
        trace(sid, "transceiver " + transceiver->mid() + " stopped");
    }

    void attach(const std::string& trackSid) {
        if (!subscriber.pc || forwards.count(trackSid) || denied.count(trackSid)) return;
        auto source = available.find(trackSid);
        if (source == available.end()) return;
        Forward f;
        f.source = source->second;
        if (f.source->audio) {
            f.track = serverFactory().audioTrack(f.source->audio->source(), trackSid);
        } else {
            // A shared screen is encoded again as screen content, as its publisher encoded it: a
            // camera's settings would drop the frames after its large key frames for seconds.
            f.videoSource = serverFactory().videoSource(f.source->info.source() == pelorix::SCREEN_SHARE);
            f.track = serverFactory().videoTrack(f.videoSource, trackSid);
            if (f.videoSource) f.frames = std::make_shared<FrameForwarder>(f.videoSource);
        }
        if (!f.track) return;
        if (auto parked = idle.find(trackSid); parked != idle.end()) {
            f.transceiver = parked->second;
            idle.erase(parked);
            // A parked transceiver the client has rejected meanwhile is not used again.
            if (f.transceiver->isStopped() || !f.transceiver->sender()->setTrack(f.track) ||
                f.transceiver->setDirection(RTCRtpTransceiverDirection::sendOnly)) {
                f.transceiver = nullptr;
            }
        }
        if (!f.transceiver) {
            RTCRtpTransceiverInit init;
            init.direction = RTCRtpTransceiverDirection::sendOnly;
            init.streamIds = {f.source->streamId()};
            f.transceiver = subscriber.pc->addTransceiver(f.track, init);
        }
        if (!f.transceiver) return;
        if (f.frames) {
            // The forwarded size is the layer's: never scaled down to save bandwidth.
            auto sender = f.transceiver->sender();
            auto parameters = sender->parameters();
            parameters.degradationPreference = platform::webrtc::RTCDegradationPreference::maintainResolution;
            (void)sender->setParameters(parameters);
        }
        auto& placed = forwards[trackSid] = std::move(f);
        apply(trackSid, placed, false);
        negotiateSubscriber(false);
    }

    void detach(const std::string& trackSid) {
        auto it = forwards.find(trackSid);
        if (it == forwards.end()) return;
        Forward f = std::move(it->second);
        forwards.erase(it);
        if (f.frames) f.frames->setInput(nullptr);
        if (subscriber.pc && f.transceiver) {
            // A track that may come back (unsubscribed from, or not allowed) keeps its transceiver;
            // one that is no longer published gives its m-section back.
            if (!available.count(trackSid)) {
                retire(f.transceiver);
            } else if (subscriber.pc->removeTrack(f.transceiver->sender())) {
                idle[trackSid] = f.transceiver;
            }
        }
        if (router && f.frames) router->setWantedQuality(room, trackSid, sid, std::nullopt);
        negotiateSubscriber(false);
    }

    // The client may reject the m-section of a track it had stopped receiving (unsubscribed from, or
    // not allowed) and stop its transceiver; the answer then stops the server's. A parked
    // transceiver stopped so is forgotten, and a track put back on it meanwhile goes out again on a
    // new one.
    void takeBackRejected() {
        std::erase_if(idle, [](const auto& entry) { return entry.second->isStopped(); });
        std::vector<std::string> lost;
        for (const auto& [trackSid, f] : forwards) {
            if (f.transceiver && f.transceiver->isStopped()) lost.push_back(trackSid);
        }
        for (const auto& trackSid : lost) {
            auto it = forwards.find(trackSid);
            if (it->second.frames) it->second.frames->setInput(nullptr);
            forwards.erase(it);
            trace(sid, "track " + trackSid + " rejected by the client while forwarded: sent again");
            attach(trackSid);
        }
    }

    // Carries this participant's settings of a track into its forwarding: on or off, and the layer.
    void apply(const std::string& trackSid, Forward& f, bool announceState) {
        const auto& wanted = settings[trackSid];
        const bool wasEnabled = f.enabled;
        f.enabled = !wanted.disabled;
        if (f.frames) {
            f.layer = chooseLayer(*f.source, wanted);
            auto layer = f.source->video.find(f.layer);
            // Until the chosen layer flows, the best lower layer that does stands in for it.
            std::vector<std::shared_ptr<RTCVideoTrack>> standIns;
            if (!f.layer.empty()) {
                for (int q = qualityOf(f.layer) - 1; q >= pelorix::LOW; --q) {
                    auto lower = f.source->video.find(layerId(static_cast<pelorix::VideoQuality>(q)));
                    if (lower != f.source->video.end()) standIns.push_back(lower->second);
                }
            }
            f.frames->setInput(f.enabled && layer != f.source->video.end() ? layer->second : nullptr, standIns);
            if (router) {
                router->setWantedQuality(room, trackSid, sid,
                                         f.enabled ? std::optional(qualityOf(f.layer)) : std::nullopt);
            }
        } else if (f.transceiver) {
            f.transceiver->sender()->setTrack(f.enabled ? f.track : nullptr);
        }
        if (announceState && wasEnabled != f.enabled) {
            SignalResponse response;
            auto* state = response.mutable_stream_state_update()->add_stream_states();
            state->set_participant_sid(f.source->participantSid);
            state->set_track_sid(trackSid);
            state->set_state(f.enabled ? pelorix::ACTIVE : pelorix::PAUSED);
            respond(response);
        }
    }

    void updateSubscription(const pelorix::UpdateSubscription& update) {
        std::vector<std::string> sids(update.track_sids().begin(), update.track_sids().end());
        for (const auto& p : update.participant_tracks()) sids.insert(sids.end(), p.track_sids().begin(), p.track_sids().end());
        for (const auto& trackSid : sids) {
            if (update.subscribe()) {
                unsubscribed.erase(trackSid);
                attach(trackSid);
            } else {
                unsubscribed.insert(trackSid);
                detach(trackSid);
            }
        }
    }

    void updateTrackSettings(const pelorix::UpdateTrackSettings& update) {
        for (const auto& trackSid : update.track_sids()) {
            auto& s = settings[trackSid];
            s.disabled = update.disabled();
            s.quality = update.quality();
            s.width = update.width();
            s.height = update.height();
            if (auto it = forwards.find(trackSid); it != forwards.end()) apply(trackSid, it->second, true);
        }
    }

    std::vector<ForwardedTrack> forwardedTracks() const {
        std::vector<ForwardedTrack> out;
        for (const auto& [trackSid, f] : forwards) {
            out.push_back({trackSid, f.source->participantSid, f.layer, f.enabled,
                           f.frames ? f.frames->forwardedFrames() : 0});
        }
        return out;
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
        {
            std::lock_guard lock(countersMutex);
            if (receivedPackets.size() == maxReceivedPackets) receivedPackets.pop_front();
            receivedPackets.push_back({label, packet->user()});
        }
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
        {
            auto& ports = publisherPorts();
            std::lock_guard lock(ports.mutex);
            std::erase_if(ports.watches, [this](const auto& entry) {
                auto watch = entry.second.lock();
                return !watch || watch == headers;
            });
        }
        for (auto& [trackSid, f] : forwards) {
            if (f.frames) f.frames->setInput(nullptr);
        }
        forwards.clear();
        idle.clear();
        available.clear();
        published.clear();
        publishedByCid.clear();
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

namespace {

// On the network thread, for each RTP packet with header extensions that reaches a publisher port:
// the first packet of a layer of a watched section tells the session its SSRC.
void sawRtpHeader(const platform::webrtc::RTCReceivedRtpHeader& header) {
    std::shared_ptr<HeaderWatch> watch;
    {
        auto& ports = publisherPorts();
        std::lock_guard lock(ports.mutex);
        auto it = ports.watches.find(header.localPort);
        if (it == ports.watches.end()) return;
        watch = it->second.lock();
    }
    if (!watch || !watch->queue) return;
    auto layer = watch->newLayer(header);
    if (!layer) return;
    watch->queue->async([owner = watch->owner, layer = *layer, ssrc = header.ssrc] {
        auto session = owner.lock();
        if (session && !session->closed.load()) session->learnLayer(layer.first, layer.second, ssrc);
    });
}

}  // namespace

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

void MediaSession::handleSyncState(const pelorix::SyncState& state) {
    impl_->run([impl = impl_, state] { impl->handleSyncState(state); });
}

void MediaSession::switchConnection(const std::function<void()>& change) {
    std::lock_guard lock(impl_->sendMutex);
    ++impl_->connection;
    change();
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

void MediaSession::signal(const SignalResponse& response) {
    impl_->run([impl = impl_, response] { impl->relay(response); });
}

void MediaSession::setPhaseHandler(PhaseHandler handler) {
    impl_->run([impl = impl_, handler = std::move(handler)] { impl->phaseHandler = handler; });
}

void MediaSession::expectTrack(const std::string& cid, const pelorix::TrackInfo& info) {
    impl_->run([impl = impl_, cid, info] { impl->expectTrack(cid, info); });
}

void MediaSession::subscribe(std::shared_ptr<const PublishedTrack> track, bool allowed) {
    impl_->run([impl = impl_, track = std::move(track), allowed] {
        // A track unpublished since it was handed over is not taken up: its drop may have come
        // first (the router drops a track from every session after taking it out of its list).
        if (impl->router && !impl->router->publishedTrack(track->room, track->sid())) return;
        // Silently: a participant learns of a permission only when it changes.
        if (allowed) {
            impl->denied.erase(track->sid());
        } else {
            impl->denied.insert(track->sid());
        }
        impl->offerTrack(track);
        if (!allowed) impl->detach(track->sid());
    });
}

void MediaSession::setAllowed(const std::string& publisherSid, const std::string& trackSid, bool allowed) {
    impl_->run([impl = impl_, publisherSid, trackSid, allowed] { impl->setAllowed(publisherSid, trackSid, allowed); });
}

void MediaSession::dropTrack(const std::string& trackSid) {
    impl_->run([impl = impl_, trackSid] { impl->dropTrack(trackSid); });
}

void MediaSession::dropUnpublished() {
    impl_->run([impl = impl_] { impl->dropUnpublished(); });
}

void MediaSession::updateSubscription(const pelorix::UpdateSubscription& update) {
    impl_->run([impl = impl_, update] { impl->updateSubscription(update); });
}

void MediaSession::updateTrackSettings(const pelorix::UpdateTrackSettings& update) {
    impl_->run([impl = impl_, update] { impl->updateTrackSettings(update); });
}

std::vector<ForwardedTrack> MediaSession::forwardedTracks() const {
    if (impl_->closed.load()) return {};
    return impl_->queue->sync([&] { return impl_->forwardedTracks(); });
}

std::vector<std::shared_ptr<const PublishedTrack>> MediaSession::publishedTracks() const {
    if (impl_->closed.load()) return {};
    return impl_->queue->sync([&] {
        std::vector<std::shared_ptr<const PublishedTrack>> out;
        for (const auto& [trackSid, t] : impl_->published) out.push_back(t);
        return out;
    });
}

void MediaSession::stopPublishing() {
    if (impl_->closed.load()) return;
    auto work = [&] { impl_->publishingStopped = true; };
    if (impl_->queue->isCurrent()) {
        work();
    } else {
        impl_->queue->sync(work);
    }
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

void MediaSession::closeConnection(pelorix::SignalTarget target) {
    if (impl_->closed.load()) return;
    auto work = [&] {
        auto& side = target == pelorix::PUBLISHER ? impl_->publisher : impl_->subscriber;
        if (side.pc) side.pc->close();
    };
    if (impl_->queue->isCurrent()) {
        work();
    } else {
        impl_->queue->sync(work);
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

std::vector<ReceivedUserPacket> MediaSession::receivedPackets() const {
    std::lock_guard lock(impl_->countersMutex);
    return {impl_->receivedPackets.begin(), impl_->receivedPackets.end()};
}

}  // namespace pelorix::devserver
