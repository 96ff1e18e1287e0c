// Negotiation of a transport against a second transport on loopback: debounced offers, follow-up
// offers, held candidates, ICE restarts, and the failures that stop a chain.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "Pelorix/Core/Transport.h"
#include "TransportTestSupport.h"
#include "platform/dispatch/Clock.h"
#include "support/LogCapture.h"

namespace pelorix::sdk::testing {
namespace {

using platform::webrtc::RTCSignalingState;

TEST_F(TransportPairTest, BurstOfNegotiateCallsMakesOneOfferAfterTheLastCall) {
    platform::dispatch::ScopedManualClock clock;
    client->negotiate();
    clock.advance(0.03);
    client->negotiate();
    clock.advance(0.03);
    client->negotiate();
    // 0.159 s after the first call, 0.099 s after the last: the earlier requests were cancelled.
    clock.advance(0.099);
    EXPECT_EQ(offerCount(), 0u);
    EXPECT_EQ(client->signalingState(), RTCSignalingState::stable);

    clock.advance(0.002);
    ASSERT_TRUE(signal.waitUntil([&] { return offerCount() == 1; }));
    EXPECT_EQ(offer(0).type, platform::webrtc::RTCSdpType::offer);

    // Applying the answer makes no further offer: only one request ever ran.
    EXPECT_EQ(failureText(answerOffer(offer(0))), "");
    clock.advance(1.0);
    EXPECT_EQ(offerCount(), 1u);
    EXPECT_EQ(client->signalingState(), RTCSignalingState::stable);
}

TEST_F(TransportPairTest, OfferRequestedWhileOwnOfferIsUnansweredLeadsToExactlyOneFollowUpOffer) {
    openClientChannels();
    ASSERT_EQ(failureText(client->createAndSendOffer()), "");
    ASSERT_EQ(offerCount(), 1u);
    ASSERT_EQ(client->signalingState(), RTCSignalingState::haveLocalOffer);

    // Both are fulfilled at once and make no offer now.
    EXPECT_EQ(failureText(client->createAndSendOffer()), "");
    EXPECT_EQ(failureText(client->createAndSendOffer()), "");
    EXPECT_EQ(offerCount(), 1u);

    // The answer's promise settles after the follow-up offer went out.
    EXPECT_EQ(failureText(answerOffer(offer(0))), "");
    EXPECT_EQ(offerCount(), 2u);
    EXPECT_EQ(client->signalingState(), RTCSignalingState::haveLocalOffer);
    EXPECT_EQ(iceUfrag(offer(1)), iceUfrag(offer(0))) << "a follow-up offer is not an ICE restart";

    // Answering the follow-up asks for nothing more.
    EXPECT_EQ(failureText(answerOffer(offer(1))), "");
    EXPECT_EQ(offerCount(), 2u);
    EXPECT_EQ(client->signalingState(), RTCSignalingState::stable);
}

// Requests made together from a stable state (the debounced request and the follow-up of an answer
// can meet this way): one offer is made at a time, so the second request becomes the follow-up of
// the first instead of a second offer made from the same state and set over it.
TEST_F(TransportPairTest, OfferRequestsMadeTogetherMakeOneOfferAtATime) {
    openClientChannels();
    auto first = client->createAndSendOffer();
    auto second = client->createAndSendOffer();
    EXPECT_EQ(failureText(first), "");
    EXPECT_EQ(failureText(second), "");
    EXPECT_EQ(offerCount(), 1u);
    EXPECT_EQ(client->signalingState(), RTCSignalingState::haveLocalOffer);

    EXPECT_EQ(failureText(answerOffer(offer(0))), "");
    EXPECT_EQ(offerCount(), 2u);
    EXPECT_EQ(failureText(answerOffer(offer(1))), "");
    EXPECT_EQ(offerCount(), 2u);
    EXPECT_EQ(client->signalingState(), RTCSignalingState::stable);
}

TEST_F(TransportPairTest, CandidatesArrivingBeforeTheRemoteDescriptionAreHeldThenAdded) {
    openClientChannels();
    ASSERT_EQ(failureText(client->createAndSendOffer()), "");
    ASSERT_TRUE(signal.waitUntil([&] { return clientEvents->read([&] { return clientEvents->candidates.size(); }) >= 1; }));
    auto early = clientEvents->read([&] { return clientEvents->candidates; });

    // The server has no remote description yet: every candidate is held and its promise fulfilled.
    for (const auto& c : early) EXPECT_EQ(failureText(server->addIceCandidate(c)), "");
    EXPECT_FALSE(server->remoteDescription().has_value());

    // Applying the offer adds the held candidates to it.
    ASSERT_EQ(failureText(server->setRemoteDescription(offer(0))), "");
    auto remote = server->remoteDescription();
    ASSERT_TRUE(remote);
    for (const auto& c : early) EXPECT_NE(remote->sdp.find(candidateLine(c)), std::string::npos) << c.sdp;

    // A second description holds nothing over: the list was emptied.
    auto answer = server->createAnswer().wait(20);
    ASSERT_EQ(failureText(server->setLocalDescription(answer)), "");
    trickleBothWays();
    ASSERT_EQ(failureText(client->setRemoteDescription(answer)), "");
    EXPECT_TRUE(waitConnected());
}

TEST_F(TransportPairTest, IceRestartHoldsCandidatesUntilItsAnswerAndReestablishesTheConnection) {
    openClientChannels();
    connect();

    // The restart offer is sent, but not answered yet; the server's new candidates arrive meanwhile.
    autoAnswer = false;
    const size_t serverCandidatesBefore = serverEvents->read([&] { return serverEvents->candidates.size(); });
    ASSERT_EQ(failureText(client->createAndSendOffer(true)), "");
    EXPECT_TRUE(client->restartingIce());
    ASSERT_EQ(offerCount(), 2u);
    EXPECT_NE(iceUfrag(offer(1)), iceUfrag(offer(0)));

    ASSERT_EQ(failureText(server->setRemoteDescription(offer(1))), "");
    auto answer = server->createAnswer().wait(20);
    ASSERT_EQ(failureText(server->setLocalDescription(answer)), "");
    ASSERT_TRUE(signal.waitUntil(
        [&] { return serverEvents->read([&] { return serverEvents->candidates.size(); }) > serverCandidatesBefore; }));
    auto fresh = serverEvents->read([&] { return serverEvents->candidates.back(); });
    // Forwarded already by the trickle; held although a remote description exists.
    EXPECT_EQ(failureText(client->addIceCandidate(fresh)), "");
    EXPECT_EQ(client->remoteDescription()->sdp.find(candidateLine(fresh)), std::string::npos);
    EXPECT_TRUE(client->restartingIce());

    ASSERT_EQ(failureText(client->setRemoteDescription(answer)), "");
    EXPECT_FALSE(client->restartingIce());
    auto after = client->remoteDescription();
    ASSERT_TRUE(after);
    EXPECT_EQ(iceUfrag(*after), iceUfrag(answer));
    EXPECT_NE(after->sdp.find(candidateLine(fresh)), std::string::npos);
    EXPECT_EQ(offerCount(), 2u);

    // The connection runs on the new credentials: a message sent now arrives.
    auto received = std::make_shared<std::atomic<int>>(0);
    auto pair = std::make_shared<DataChannelPair>(pelorix::PUBLISHER);
    pair->setOnDataPacket([received, this](const pelorix::DataPacket&) {
        ++*received;
        signal.notify();
    });
    ASSERT_TRUE(signal.waitUntil([&] { return serverEvents->read([&] { return serverEvents->channels.size(); }) == 2; }));
    for (auto& ch : serverEvents->read([&] { return serverEvents->channels; })) {
        ch->label() == "_reliable" ? pair->setReliable(ch) : pair->setLossy(ch);
    }
    EXPECT_EQ(failureText(pair->openCompleter().timeout(client->queue(), 20)), "");
    auto sender = std::make_shared<DataChannelPair>(pelorix::PUBLISHER, reliable, lossy);
    pelorix::UserPacket packet;
    packet.set_payload("after restart");
    sender->send(packet, Reliability::reliable);
    EXPECT_TRUE(signal.waitUntil([&] { return *received == 1; }));
    EXPECT_TRUE(client->isConnected());
}

// An ICE restart asked for while the transport's own offer is unanswered, with the answer to an
// earlier offer at hand: asked while that offer is still being made (it then waits for it to be
// set), or once it is set. The unanswered offer may add an audio m-line, which the earlier answer
// lacks. The restart offer takes the unanswered offer's place at once and carries everything it
// carried; its answer ends the restart and the added track reaches the other side.
struct RestartOverUnansweredOffer {
    std::string name;
    bool addsAudio;
    bool whileBeingMade;
};

void PrintTo(const RestartOverUnansweredOffer& row, std::ostream* os) { *os << row.name; }

class TransportRestartOverUnansweredOfferTest : public TransportPairTest,
                                                public ::testing::WithParamInterface<RestartOverUnansweredOffer> {};

TEST_P(TransportRestartOverUnansweredOfferTest, RestartOfferTakesItsPlaceAndCarriesEveryTrack) {
    const auto& row = GetParam();
    openClientChannels();
    connect();
    autoAnswer = false;
    const auto audioLines = [](const RTCSessionDescription& d) {
        size_t n = 0;
        for (auto pos = d.sdp.find("m=audio"); pos != std::string::npos; pos = d.sdp.find("m=audio", pos + 1)) ++n;
        return n;
    };
    ASSERT_EQ(audioLines(offer(0)), 0u);
    if (row.addsAudio) {
        auto track = WebRTCFactory::createAudioTrack(WebRTCFactory::createAudioSource(std::nullopt));
        platform::webrtc::RTCRtpTransceiverInit init;
        init.direction = platform::webrtc::RTCRtpTransceiverDirection::sendOnly;
        ASSERT_EQ(failureText(client->addTransceiver(track, init)), "");
    }

    auto unanswered = client->createAndSendOffer();
    if (!row.whileBeingMade) {
        ASSERT_EQ(failureText(unanswered), "");
        ASSERT_EQ(client->signalingState(), RTCSignalingState::haveLocalOffer);
    }
    auto restart = client->createAndSendOffer(true);
    ASSERT_EQ(failureText(restart), "");
    ASSERT_EQ(failureText(unanswered), "");
    ASSERT_EQ(offerCount(), 3u);
    EXPECT_EQ(audioLines(offer(1)), row.addsAudio ? 1u : 0u);
    auto restartOffer = offer(2);
    EXPECT_NE(iceUfrag(restartOffer), iceUfrag(offer(0)));
    EXPECT_NE(iceUfrag(restartOffer), iceUfrag(offer(1)));
    EXPECT_EQ(audioLines(restartOffer), row.addsAudio ? 1u : 0u);
    EXPECT_EQ(iceUfrag(client->localDescription()), iceUfrag(restartOffer));
    EXPECT_EQ(client->signalingState(), RTCSignalingState::haveLocalOffer);
    EXPECT_TRUE(client->restartingIce());

    EXPECT_EQ(failureText(answerOffer(restartOffer)), "");
    EXPECT_FALSE(client->restartingIce());
    EXPECT_EQ(client->signalingState(), RTCSignalingState::stable);
    EXPECT_EQ(offerCount(), 3u) << "nothing was left to negotiate after the restart";
    EXPECT_TRUE(signal.waitUntil([&] { return client->isConnected(); }));
    if (row.addsAudio) {
        EXPECT_TRUE(signal.waitUntil([&] { return serverEvents->read([&] { return serverEvents->added.size(); }) == 1; }));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, TransportRestartOverUnansweredOfferTest,
    ::testing::Values(RestartOverUnansweredOffer{"OfferSet", false, false},
                      RestartOverUnansweredOffer{"OfferBeingMade", false, true},
                      RestartOverUnansweredOffer{"OfferAddingAudioSet", true, false},
                      RestartOverUnansweredOffer{"OfferAddingAudioBeingMade", true, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(TransportPairTest, IceRestartBeforeTheFirstAnswerDefersAPlainOffer) {
    openClientChannels();
    ASSERT_EQ(failureText(client->createAndSendOffer()), "");
    ASSERT_EQ(offerCount(), 1u);

    // No remote description to re-apply: nothing is sent, candidates are held.
    ASSERT_EQ(failureText(client->createAndSendOffer(true)), "");
    EXPECT_EQ(offerCount(), 1u);
    EXPECT_TRUE(client->restartingIce());

    EXPECT_EQ(failureText(answerOffer(offer(0))), "");
    EXPECT_FALSE(client->restartingIce());
    ASSERT_EQ(offerCount(), 2u);
    EXPECT_EQ(iceUfrag(offer(1)), iceUfrag(offer(0))) << "the deferred offer is a plain one";
}

TEST_F(TransportPairTest, RefusedHeldCandidateFailsTheRemoteDescriptionAndLeavesTheFlags) {
    openClientChannels();
    ASSERT_EQ(failureText(client->createAndSendOffer()), "");
    client->setRestartingIce(true);
    platform::webrtc::RTCIceCandidate bogus("candidate:not a candidate line", 0, std::string("0"));
    ASSERT_EQ(failureText(client->addIceCandidate(bogus)), "");

    ASSERT_EQ(failureText(server->setRemoteDescription(offer(0))), "");
    auto answer = server->createAnswer().wait(20);
    ASSERT_EQ(failureText(server->setLocalDescription(answer)), "");

    auto result = client->setRemoteDescription(answer);
    EXPECT_EQ(failureText(result), "EngineError.webRTC failed to add ice candidate");
    ASSERT_TRUE(result.error());
    try {
        std::rethrow_exception(result.error());
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), EngineError::Kind::webRTC);
        EXPECT_TRUE(e.rawError()) << "the framework's error is carried";
    } catch (...) {
        ADD_FAILURE() << "not an EngineError";
    }
    EXPECT_TRUE(client->restartingIce());

    // The candidate is still held: the next negotiation tries it again and fails the same way.
    ASSERT_EQ(failureText(client->createAndSendOffer()), "");
    ASSERT_EQ(offerCount(), 2u);
    EXPECT_EQ(failureText(answerOffer(offer(1))), "EngineError.webRTC failed to add ice candidate");
}

TEST_F(TransportPairTest, RemoteDescriptionThatCannotBeAppliedIsReported) {
    platform::webrtc::RTCSessionDescription garbage(platform::webrtc::RTCSdpType::answer, "v=0\r\nnot sdp\r\n");
    EXPECT_EQ(failureText(client->setRemoteDescription(garbage)), "EngineError.webRTC failed to set remote description");
}

TEST_F(TransportPairTest, OfferWithoutOnOfferLogsAndTouchesNoFlag) {
    pelorix::testing::LogCapture logs;
    EXPECT_EQ(failureText(server->createAndSendOffer(true)), "");
    EXPECT_TRUE(logs.contains("onOffer is nil"));
    EXPECT_FALSE(server->restartingIce());
    EXPECT_EQ(server->signalingState(), RTCSignalingState::stable);
}

TEST_F(TransportPairTest, OfferSdpNeverReachesTheLogOnlyItsTypeAndLength) {
    pelorix::testing::LogCapture logs;
    openClientChannels();
    connect();
    auto sent = offer(0);
    ASSERT_NE(sent.sdp.find("a=ice-pwd:"), std::string::npos);
    EXPECT_TRUE(logs.contains("Sending offer, offer, " + std::to_string(sent.sdp.size()) + " bytes of SDP"));
    for (const auto& message : logs.messages()) {
        EXPECT_EQ(message.find("ice-pwd"), std::string::npos) << message;
        EXPECT_EQ(message.find("a=fingerprint"), std::string::npos) << message;
    }
}

TEST(TransportSdpSummaryTest, NamesTypeAndLengthOnly) {
    const platform::webrtc::RTCSessionDescription cases[] = {
        {platform::webrtc::RTCSdpType::offer, "v=0\r\na=ice-pwd:secret\r\n"},
        {platform::webrtc::RTCSdpType::answer, ""},
        {platform::webrtc::RTCSdpType::prAnswer, "x"},
    };
    const char* expected[] = {"offer, 23 bytes of SDP", "answer, 0 bytes of SDP", "pranswer, 1 bytes of SDP"};
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(sdpSummary(cases[i]), expected[i]);
}

TEST(TransportCreateTest, ConfigurationTheFactoryRefusesThrows) {
    auto config = loopbackConfiguration();
    config.iceServers.push_back(platform::webrtc::RTCIceServer({"not-a-url"}));
    Signal signal;
    auto delegate = std::make_shared<RecordingTransportDelegate>(signal);
    try {
        Transport::create(config, pelorix::PUBLISHER, true, delegate, true);
        FAIL() << "no error";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), EngineError::Kind::webRTC);
        EXPECT_EQ(e.message(), "failed to create peerConnection");
        EXPECT_FALSE(e.rawError());
    }
}

}  // namespace
}  // namespace pelorix::sdk::testing
