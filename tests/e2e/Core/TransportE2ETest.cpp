// Transports and data-channel pairs against the development server's media side over loopback:
// each participant is a raw one (support/RawParticipant.h), wired as the engine wires them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/RawParticipant.h"
#include "support/DevServerTest.h"

namespace pelorix::sdk {
namespace {

using namespace std::chrono_literals;
using platform::webrtc::RTCDataChannel;
using platform::webrtc::RTCIceCandidate;
using platform::webrtc::RTCPeerConnectionState;
using platform::webrtc::RTCSessionDescription;

using raw::kWait;
using raw::waitUntil;
using Participant = raw::RawParticipant;
using platform::webrtc::testing::iceUfrag;

pelorix::UserPacket userPacket(const std::string& claimedSid, const std::string& payload,
                               std::vector<std::string> destinations = {}) {
    pelorix::UserPacket p;
    p.set_participant_sid(claimedSid);
    p.set_payload(payload);
    for (auto& d : destinations) p.add_destination_sids(d);
    return p;
}

class TransportE2E : public ::pelorix::testing::DevServerTest {
protected:
    void TearDown() override {
        for (auto& p : participants) p->leave();
        participants.clear();
        DevServerTest::TearDown();
    }

    std::shared_ptr<Participant> join(const std::string& identity) {
        auto p = std::make_shared<Participant>();
        participants.push_back(p);
        p->join(url(), token(identity));
        return p;
    }

    std::shared_ptr<devserver::MediaSession> media(const Participant& p) {
        return server->media()->session("room1", p.sid());
    }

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
        const size_t before = c.to->receivedPackets().size();
        // The claimed sid is a forgery; the server writes the real one.
        c.from->publisherPair->send(userPacket("PA_forged", "payload-" + std::to_string(n)), c.reliability);
        ASSERT_TRUE(waitUntil([&] { return c.to->receivedPackets().size() > before; }));
        auto got = c.to->receivedPackets().back();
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
    ASSERT_TRUE(waitUntil([&] { return carol->receivedPackets().size() == 2 && bob->receivedPackets().size() == 1; }));
    // One ordered channel from alice to the server and on to bob: the first packet bob sees is
    // the broadcast, so the addressed one never reached him.
    EXPECT_EQ(bob->receivedPackets()[0].user().payload(), "for all");
    EXPECT_EQ(carol->receivedPackets()[0].user().payload(), "for carol");
    EXPECT_TRUE(alice->receivedPackets().empty()) << "nothing goes back to the sender";
}

TEST_F(TransportE2E, IceRestartsOfBothConnectionsAreAnsweredAndTheConnectionCarriesOn) {
    auto alice = join("alice");
    auto bob = join("bob");
    alice->connectAll();
    bob->connectAll();
    auto session = media(*alice);
    ASSERT_TRUE(session);

    // The publisher restarts ICE: the server answers, the held candidates go in, the flag clears.
    const auto before = iceUfrag(alice->publisher->localDescription());
    const auto remoteBefore = iceUfrag(alice->publisher->remoteDescription());
    const int answered = session->counters().offersAnswered;
    ASSERT_NO_THROW(alice->publisher->createAndSendOffer(true).wait(kWait));
    ASSERT_TRUE(waitUntil([&] { return session->counters().offersAnswered == answered + 1 && !alice->publisher->restartingIce(); }));
    EXPECT_NE(iceUfrag(alice->publisher->localDescription()), before);
    EXPECT_NE(iceUfrag(alice->publisher->remoteDescription()), remoteBefore) << "the server's answer has new credentials";

    // The server restarts ICE on the subscriber connection: the client answers.
    const auto subscriberBefore = iceUfrag(alice->subscriber->remoteDescription());
    const int offers = session->counters().subscriberOffers;
    session->negotiateSubscriber(true);
    ASSERT_TRUE(waitUntil([&] {
        return session->counters().subscriberOffers == offers + 1 &&
               alice->subscriber->signalingState() == platform::webrtc::RTCSignalingState::stable &&
               iceUfrag(alice->subscriber->remoteDescription()) != subscriberBefore;
    }));

    // Data still flows both ways over the restarted connections.
    alice->publisherPair->send(userPacket("", "after"), Reliability::reliable);
    bob->publisherPair->send(userPacket("", "back"), Reliability::reliable);
    EXPECT_TRUE(waitUntil([&] { return !bob->receivedPackets().empty() && !alice->receivedPackets().empty(); }));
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

    ASSERT_TRUE(waitUntil([&] { return bob->receivedPackets().size() == 1; }));
    EXPECT_EQ(bob->receivedPackets()[0].user().payload(), "good");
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
