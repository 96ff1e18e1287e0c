// Transports and data-channel pairs against the development server's media side over loopback:
// each participant is a signalling client with a publisher and a subscriber transport, wired as
// the engine wires them (offers through the signalling client, the server's subscriber offers
// answered, candidates trickled by target, the server-opened channels attached by label).

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Pelorix/Core/DataChannelPair.h"
#include "Pelorix/Core/SignalClient.h"
#include "Pelorix/Core/Transport.h"
#include "Pelorix/Core/WebRTCFactory.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Protocols/SignalClientDelegate.h"
#include "Pelorix/Protocols/TransportDelegate.h"
#include "devserver/DevServer.h"
#include "devserver/MediaRouter.h"
#include "devserver/MediaSession.h"
#include "support/Wait.h"

namespace pelorix::sdk {
namespace {

using namespace std::chrono_literals;
using platform::webrtc::RTCDataChannel;
using platform::webrtc::RTCIceCandidate;
using platform::webrtc::RTCPeerConnectionState;
using platform::webrtc::RTCSessionDescription;

constexpr double kWait = 20.0;

using ::pelorix::testing::waitUntil;

platform::webrtc::RTCConfiguration loopbackConfiguration() {
    platform::webrtc::RTCConfiguration c;
    c.sdpSemantics = platform::webrtc::RTCSdpSemantics::unifiedPlan;
    c.continualGatheringPolicy = platform::webrtc::RTCContinualGatheringPolicy::gatherContinually;
    return c;
}

std::string ufrag(const std::optional<RTCSessionDescription>& d) {
    if (!d) return "";
    auto pos = d->sdp.find("a=ice-ufrag:");
    if (pos == std::string::npos) return "";
    pos += 12;
    return d->sdp.substr(pos, d->sdp.find_first_of("\r\n", pos) - pos);
}

// One participant: what the engine does with its signalling client, transports and pairs.
class Participant : public SignalClientDelegate,
                    public TransportDelegate,
                    public std::enable_shared_from_this<Participant> {
public:
    using SignalClientDelegate::signalClient;

    void join(const std::string& url, const std::string& token) {
        signal = SignalClient::make();
        signal->add(std::static_pointer_cast<SignalClientDelegate>(shared_from_this()));
        signal->connect(url, token).wait(kWait);
        ASSERT_TRUE(waitUntil([&] { return signal->state().joinResponseCompleter.value().has_value(); }));
        joinResponse = *signal->state().joinResponseCompleter.value();

        auto self = std::static_pointer_cast<TransportDelegate>(shared_from_this());
        publisher = Transport::create(loopbackConfiguration(), pelorix::PUBLISHER, !joinResponse.subscriber_primary(), self, false);
        subscriber = Transport::create(loopbackConfiguration(), pelorix::SUBSCRIBER, joinResponse.subscriber_primary(), self, false);
        std::weak_ptr<SignalClient> weakSignal = signal;
        publisher->setOnOffer([weakSignal](const RTCSessionDescription& offer) {
            auto s = weakSignal.lock();
            return s ? s->sendOffer(offer) : Promise<void>::fulfilled();
        });
        publisherReliable = publisher->dataChannel("_reliable", WebRTCFactory::createDataChannelConfiguration(true, -1));
        publisherPair->setReliable(publisherReliable);
        publisherPair->setLossy(publisher->dataChannel("_lossy", WebRTCFactory::createDataChannelConfiguration(true, 0)));
        subscriberPair->setOnDataPacket([this](const pelorix::DataPacket& p) {
            std::lock_guard lock(mutex);
            received.push_back(p);
        });
        signal->resumeResponseQueue().wait(kWait);
        publisher->negotiate();
    }

    void connectAll() {
        ASSERT_TRUE(waitUntil([&] { return publisher->isConnected() && subscriber->isConnected(); }))
            << "publisher " << description(publisher->connectionState()) << ", subscriber "
            << description(subscriber->connectionState());
        ASSERT_NO_THROW(publisherPair->openCompleter().timeout(publisher->queue(), kWait).wait(kWait + 1));
        ASSERT_NO_THROW(subscriberPair->openCompleter().timeout(publisher->queue(), kWait).wait(kWait + 1));
    }

    void leave() {
        for (auto& pair : {publisherPair, subscriberPair}) pair->close().wait(kWait);
        for (auto& t : {publisher, subscriber}) {
            if (t) t->close().wait(kWait);
        }
        if (signal) signal->cleanUp();
        webRTCQueue()->sync([] {});
    }

    std::string sid() const { return joinResponse.participant().sid(); }
    std::vector<pelorix::DataPacket> packets() {
        std::lock_guard lock(mutex);
        return received;
    }
    std::vector<pelorix::SignalTarget> trickleTargets() {
        std::lock_guard lock(mutex);
        return targets;
    }

    // SignalClientDelegate, as the engine handles these (the state and the join are read directly).
    bool signalClient(SignalClient&, const SignalClient::State&, const SignalClient::State&) override { return true; }
    bool signalClient(SignalClient&, const JoinResponse&) override { return true; }
    bool signalClientDidReceiveAnswer(SignalClient&, const RTCSessionDescription& answer) override {
        publisher->setRemoteDescription(answer);
        return true;
    }
    bool signalClientDidReceiveOffer(SignalClient&, const RTCSessionDescription& offer) override {
        auto sub = subscriber;
        auto sig = signal;
        sub->setRemoteDescription(offer)
            .then(sub->queue(), [sub] { return sub->createAnswer(); })
            .then(sub->queue(), [sub](const RTCSessionDescription& a) { return sub->setLocalDescription(a); })
            .then(sub->queue(), [sig](const RTCSessionDescription& a) { return sig->sendAnswer(a); });
        return true;
    }
    bool signalClient(SignalClient&, const RTCIceCandidate& candidate, SignalTarget target) override {
        {
            std::lock_guard lock(mutex);
            targets.push_back(target);
        }
        (target == pelorix::SUBSCRIBER ? subscriber : publisher)->addIceCandidate(candidate);
        return true;
    }

    // TransportDelegate
    void transportDidUpdate(Transport&, RTCPeerConnectionState) override {}
    void transportDidGenerate(Transport& t, const RTCIceCandidate& candidate) override {
        signal->sendCandidate(candidate, t.target);
    }
    void transportDidOpen(Transport& t, const std::shared_ptr<RTCDataChannel>& channel) override {
        if (t.target != pelorix::SUBSCRIBER) return;
        if (channel->label() == "_reliable") subscriberPair->setReliable(channel);
        if (channel->label() == "_lossy") subscriberPair->setLossy(channel);
    }
    void transportDidAdd(Transport&, const std::shared_ptr<platform::webrtc::RTCMediaStreamTrack>&,
                         const std::vector<std::shared_ptr<platform::webrtc::RTCMediaStream>>&) override {}
    void transportDidRemove(Transport&, const std::shared_ptr<platform::webrtc::RTCMediaStreamTrack>&) override {}
    void transportShouldNegotiate(Transport&) override {}
    void transportDidGenerateStats(Transport&, const std::vector<TrackStats>&, pelorix::SignalTarget) override {}

    std::shared_ptr<SignalClient> signal;
    JoinResponse joinResponse;
    std::shared_ptr<Transport> publisher, subscriber;
    std::shared_ptr<RTCDataChannel> publisherReliable;
    std::shared_ptr<DataChannelPair> publisherPair = std::make_shared<DataChannelPair>(pelorix::PUBLISHER);
    std::shared_ptr<DataChannelPair> subscriberPair = std::make_shared<DataChannelPair>(pelorix::SUBSCRIBER);

private:
    std::mutex mutex;
    std::vector<pelorix::DataPacket> received;
    std::vector<pelorix::SignalTarget> targets;
};

pelorix::UserPacket userPacket(const std::string& claimedSid, const std::string& payload,
                               std::vector<std::string> destinations = {}) {
    pelorix::UserPacket p;
    p.set_participant_sid(claimedSid);
    p.set_payload(payload);
    for (auto& d : destinations) p.add_destination_sids(d);
    return p;
}

class TransportE2E : public ::testing::Test {
protected:
    void SetUp() override {
        devserver::DevServerSettings settings;
        settings.tokenSecret = "test-secret";
        server = std::make_unique<devserver::DevServer>(settings);
        server->start();
    }
    void TearDown() override {
        for (auto& p : participants) p->leave();
        participants.clear();
        server->stop();
        // Late trickles may still be queued for the closed transports: let them run out before the
        // process ends (which tears libwebrtc's SSL down).
        platform::dispatch::DispatchQueue::waitUntilIdle(10);
    }

    std::shared_ptr<Participant> join(const std::string& identity) {
        auto p = std::make_shared<Participant>();
        participants.push_back(p);
        p->join(server->url(), server->tokens().issue(identity, identity, "room1"));
        return p;
    }

    std::shared_ptr<devserver::MediaSession> media(const Participant& p) {
        return server->media()->session("room1", p.sid());
    }

    std::unique_ptr<devserver::DevServer> server;
    std::vector<std::shared_ptr<Participant>> participants;
};

TEST_F(TransportE2E, BothConnectionsConnectAndUserDataIsForwardedWithTheSendersSid) {
    auto alice = join("alice");
    auto bob = join("bob");
    alice->connectAll();
    bob->connectAll();

    // Candidates come for both connections, each to the transport of its target (a connection may
    // be up before the server's own candidates arrive, through the peer-reflexive ones).
    for (auto target : {pelorix::PUBLISHER, pelorix::SUBSCRIBER}) {
        EXPECT_TRUE(waitUntil([&] {
            auto t = alice->trickleTargets();
            return std::find(t.begin(), t.end(), target) != t.end();
        })) << SignalTarget_Name(target);
    }

    struct Case {
        Participant* from;
        Participant* to;
        Reliability reliability;
        pelorix::DataPacket::Kind kind;
    };
    const Case cases[] = {
        {alice.get(), bob.get(), Reliability::reliable, pelorix::DataPacket::RELIABLE},
        {alice.get(), bob.get(), Reliability::lossy, pelorix::DataPacket::LOSSY},
        {bob.get(), alice.get(), Reliability::reliable, pelorix::DataPacket::RELIABLE},
        {bob.get(), alice.get(), Reliability::lossy, pelorix::DataPacket::LOSSY},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        const size_t before = c.to->packets().size();
        // The claimed sid is a forgery; the server writes the real one.
        c.from->publisherPair->send(userPacket("PA_forged", "payload-" + std::to_string(n)), c.reliability);
        ASSERT_TRUE(waitUntil([&] { return c.to->packets().size() > before; }));
        auto got = c.to->packets().back();
        EXPECT_EQ(got.kind(), c.kind);
        EXPECT_EQ(got.user().participant_sid(), c.from->sid());
        EXPECT_EQ(got.user().payload(), "payload-" + std::to_string(n));
        ++n;
    }
    EXPECT_TRUE(alice->publisher->isConnected());
}

TEST_F(TransportE2E, DestinationSidsLimitWhoReceivesAPacket) {
    auto alice = join("alice");
    auto bob = join("bob");
    auto carol = join("carol");
    for (auto& p : {alice, bob, carol}) p->connectAll();

    alice->publisherPair->send(userPacket("", "for carol", {carol->sid()}), Reliability::reliable);
    alice->publisherPair->send(userPacket("", "for all"), Reliability::reliable);
    ASSERT_TRUE(waitUntil([&] { return carol->packets().size() == 2 && bob->packets().size() == 1; }));
    // One ordered channel from alice to the server and on to bob: the first packet bob sees is
    // the broadcast, so the addressed one never reached him.
    EXPECT_EQ(bob->packets()[0].user().payload(), "for all");
    EXPECT_EQ(carol->packets()[0].user().payload(), "for carol");
    EXPECT_TRUE(alice->packets().empty()) << "nothing goes back to the sender";
}

TEST_F(TransportE2E, IceRestartsOfBothConnectionsAreAnsweredAndTheConnectionCarriesOn) {
    auto alice = join("alice");
    auto bob = join("bob");
    alice->connectAll();
    bob->connectAll();
    auto session = media(*alice);
    ASSERT_TRUE(session);

    // The publisher restarts ICE: the server answers, the held candidates go in, the flag clears.
    const auto before = ufrag(alice->publisher->localDescription());
    const auto remoteBefore = ufrag(alice->publisher->remoteDescription());
    const int answered = session->counters().offersAnswered;
    ASSERT_NO_THROW(alice->publisher->createAndSendOffer(true).wait(kWait));
    ASSERT_TRUE(waitUntil([&] { return session->counters().offersAnswered == answered + 1 && !alice->publisher->restartingIce(); }));
    EXPECT_NE(ufrag(alice->publisher->localDescription()), before);
    EXPECT_NE(ufrag(alice->publisher->remoteDescription()), remoteBefore) << "the server's answer has new credentials";

    // The server restarts ICE on the subscriber connection: the client answers.
    const auto subscriberBefore = ufrag(alice->subscriber->remoteDescription());
    const int offers = session->counters().subscriberOffers;
    session->negotiateSubscriber(true);
    ASSERT_TRUE(waitUntil([&] {
        return session->counters().subscriberOffers == offers + 1 &&
               alice->subscriber->signalingState() == platform::webrtc::RTCSignalingState::stable &&
               ufrag(alice->subscriber->remoteDescription()) != subscriberBefore;
    }));

    // Data still flows both ways over the restarted connections.
    alice->publisherPair->send(userPacket("", "after"), Reliability::reliable);
    bob->publisherPair->send(userPacket("", "back"), Reliability::reliable);
    EXPECT_TRUE(waitUntil([&] { return !bob->packets().empty() && !alice->packets().empty(); }));
    EXPECT_TRUE(waitUntil([&] { return session->publisherState() == RTCPeerConnectionState::connected &&
                                       session->subscriberState() == RTCPeerConnectionState::connected; }));
}

TEST_F(TransportE2E, MessagesThatAreNotUserPacketsAreDroppedByTheServer) {
    auto alice = join("alice");
    auto bob = join("bob");
    alice->connectAll();
    bob->connectAll();
    auto session = media(*alice);
    ASSERT_TRUE(session);

    // Raw bytes and a packet without user data on alice's reliable channel, then a good packet on
    // the same ordered channel: once bob has the good one, the server has seen the other two.
    pelorix::DataPacket speaker;
    speaker.mutable_speaker()->add_speakers()->set_sid("PA_fake");
    const std::string speakerBytes = speaker.SerializeAsString();
    ASSERT_TRUE(alice->publisherReliable->sendData(platform::webrtc::RTCDataBuffer::text("not a packet")));
    ASSERT_TRUE(alice->publisherReliable->sendData(
        platform::webrtc::RTCDataBuffer(std::vector<uint8_t>(speakerBytes.begin(), speakerBytes.end()), true)));
    alice->publisherPair->send(userPacket("", "good"), Reliability::reliable);

    ASSERT_TRUE(waitUntil([&] { return bob->packets().size() == 1; }));
    EXPECT_EQ(bob->packets()[0].user().payload(), "good");
    EXPECT_EQ(session->counters().packetsDropped, 2);
    EXPECT_EQ(session->counters().packetsReceived, 1);
}

TEST_F(TransportE2E, LeavingRemovesTheParticipantsMediaSession) {
    auto alice = join("alice");
    alice->connectAll();
    ASSERT_TRUE(media(*alice));
    alice->leave();
    EXPECT_TRUE(waitUntil([&] { return media(*alice) == nullptr; }));
}

}  // namespace
}  // namespace pelorix::sdk
