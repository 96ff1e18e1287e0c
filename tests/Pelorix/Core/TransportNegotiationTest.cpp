// Negotiation of a transport against a second transport on loopback: debounced offers, follow-up
// offers, held candidates, ICE restarts, and the failures that stop a chain.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>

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
// set), or once it is set. The unanswered offer may add an audio m-line. It goes out again (it may
// have been lost with its connection), and once it is answered the restart offer follows, carrying
// everything; its answer ends the restart and the added track reaches the other side.
struct RestartOverUnansweredOffer {
    std::string name;
    bool addsAudio;
    bool whileBeingMade;
};

void PrintTo(const RestartOverUnansweredOffer& row, std::ostream* os) { *os << row.name; }

class TransportRestartOverUnansweredOfferTest : public TransportPairTest,
                                                public ::testing::WithParamInterface<RestartOverUnansweredOffer> {};

TEST_P(TransportRestartOverUnansweredOfferTest, TheOfferGoesOutAgainAndTheRestartFollowsItsAnswer) {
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
    // The unanswered offer went out again as it was (it may have been lost with a connection).
    EXPECT_EQ(iceUfrag(offer(2)), iceUfrag(offer(1)));
    EXPECT_EQ(audioLines(offer(2)), row.addsAudio ? 1u : 0u);
    EXPECT_EQ(client->signalingState(), RTCSignalingState::haveLocalOffer);
    EXPECT_TRUE(client->restartingIce());

    // Its answer brings the restart offer, which carries every track; its answer ends the restart.
    autoAnswer = true;
    EXPECT_EQ(failureText(answerOffer(offer(2))), "");
    ASSERT_EQ(offerCount(), 4u);
    auto restartOffer = offer(3);
    EXPECT_NE(iceUfrag(restartOffer), iceUfrag(offer(0)));
    EXPECT_EQ(audioLines(restartOffer), row.addsAudio ? 1u : 0u);
    ASSERT_TRUE(signal.waitUntil([&] {
        return client->signalingState() == RTCSignalingState::stable && !client->restartingIce() &&
               iceUfrag(client->localDescription()) == iceUfrag(restartOffer);
    }));
    EXPECT_EQ(offerCount(), 4u) << "nothing was left to negotiate after the restart";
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

size_t audioLineCount(const RTCSessionDescription& d) {
    size_t n = 0;
    for (auto pos = d.sdp.find("m=audio"); pos != std::string::npos; pos = d.sdp.find("m=audio", pos + 1)) ++n;
    return n;
}

std::shared_ptr<platform::webrtc::RTCMediaStreamTrack> newAudioTrack() {
    return WebRTCFactory::createAudioTrack(WebRTCFactory::createAudioSource(std::nullopt));
}

platform::webrtc::RTCRtpTransceiverInit sendOnly() {
    platform::webrtc::RTCRtpTransceiverInit init;
    init.direction = platform::webrtc::RTCRtpTransceiverDirection::sendOnly;
    return init;
}

// The server's side of one offer, answered but not yet handed to the client.
RTCSessionDescription serverAnswer(Transport& server, const RTCSessionDescription& offer) {
    server.setRemoteDescription(offer).wait(20);
    auto answer = server.createAnswer().wait(20);
    return server.setLocalDescription(answer).wait(20);
}

// A server as the signalling has one: it takes the offers one at a time in the order they were
// sent, answers each, and hands each answer to the client without waiting for the client to apply
// it. Every client-side application is kept, to be judged at the end.
class SerialServerTest : public TransportPairTest {
protected:
    void SetUp() override {
        TransportPairTest::SetUp();
        std::weak_ptr<Transport> s = server, c = client;
        client->setOnOffer([this, s, c](const RTCSessionDescription& offer) {
            std::lock_guard lock(serialMutex);
            {
                std::lock_guard offersLock(offersMutex);
                offers.push_back(offer);
            }
            auto queue = server->queue();
            serverTurn = serverTurn.recover(queue, [](std::exception_ptr) {}).then(queue, [this, s, c, offer] {
                auto srv = s.lock();
                if (!srv) return Promise<void>::fulfilled();
                return srv->setRemoteDescription(offer)
                    .then(srv->queue(), [srv] { return srv->createAnswer(); })
                    .then(srv->queue(), [srv](const RTCSessionDescription& answer) { return srv->setLocalDescription(answer); })
                    .then(srv->queue(), [this, c](const RTCSessionDescription& answer) {
                        auto cl = c.lock();
                        if (!cl) return;
                        auto applied = cl->setRemoteDescription(answer);
                        {
                            std::lock_guard offersLock(offersMutex);
                            answers.push_back(answer);
                            answered.push_back(applied);
                        }
                        signal.notify();
                        applied.then(cl->queue(), [this] { signal.notify(); }).catchError(cl->queue(), [this](std::exception_ptr) {
                            signal.notify();
                        });
                    });
            });
            signal.notify();
            return Promise<void>::fulfilled();
        });
    }

    // Every offer answered, every answer handled by the client, and the client stable.
    bool settled() {
        std::lock_guard lock(offersMutex);
        if (answered.size() != offers.size()) return false;
        for (const auto& a : answered)
            if (a.isPending()) return false;
        return true;
    }

    std::mutex serialMutex;
    Promise<void> serverTurn = Promise<void>::fulfilled();
};

// Tracks added a few milliseconds apart while the connection runs, each followed by an offer
// request from a thread of its own, and every third request an ICE restart (as a reconnect makes
// one beside a publish). However the restarts and additions interleave, the transport ends stable
// with every track negotiated at both sides, every answer handled without a failure, and connected.
TEST_F(SerialServerTest, TracksAddedWhileIceRestartsInterleaveAreAllNegotiated) {
    pelorix::testing::LogCapture logs(LogLevel::debug);
    trickleBothWays();
    constexpr int kTracks = 8;
    std::vector<std::thread> requests;
    std::vector<Promise<void>> requested(kTracks);
    std::mutex requestedMutex;
    for (int i = 0; i < kTracks; ++i) {
        // 0 to 3 ms between additions: the spacing shapes the interleaving, nothing waits on it.
        if (i > 0 && i % 4 != 0) std::this_thread::sleep_for(std::chrono::milliseconds(i % 4));
        ASSERT_EQ(failureText(client->addTransceiver(newAudioTrack(), sendOnly())), "") << "track " << i;
        requests.emplace_back([this, i, &requested, &requestedMutex] {
            auto p = client->createAndSendOffer(i % 3 == 2);
            std::lock_guard lock(requestedMutex);
            requested[i] = p;
        });
    }
    for (auto& t : requests) t.join();
    for (int i = 0; i < kTracks; ++i) EXPECT_EQ(failureText(requested[i]), "") << "request " << i;

    ASSERT_TRUE(signal.waitUntil("every offer answered and handled", [&] {
        return settled() && client->signalingState() == RTCSignalingState::stable &&
               audioLineCount(*client->remoteDescription()) == kTracks;
    })) << offerCount() << " offers, state " << static_cast<int>(client->signalingState());
    {
        std::lock_guard lock(offersMutex);
        for (size_t i = 0; i < answered.size(); ++i) EXPECT_EQ(failureText(answered[i]), "") << "answer " << i;
    }
    EXPECT_EQ(audioLineCount(*client->localDescription()), size_t(kTracks));
    EXPECT_EQ(audioLineCount(*server->remoteDescription()), size_t(kTracks));
    EXPECT_FALSE(client->restartingIce());
    EXPECT_TRUE(signal.waitUntil([&] { return serverEvents->read([&] { return serverEvents->added.size(); }) == kTracks; }));
    EXPECT_TRUE(signal.waitUntil([&] { return client->isConnected(); }));
    EXPECT_FALSE(logs.contains("Called in wrong state"));
}

// An ICE restart asked for while an offer is unanswered: a plain one (perhaps adding a track) or
// itself an ICE restart (a second reconnect attempt after the first one's offer was lost). The
// offer goes out again. The server either had the first copy too (its answer was on its way) and
// answers both alike, or had only the second. Either way the second answer to the same offer is
// dropped with a debug line, the transport ends stable on new ICE credentials with every track,
// connected, and nothing is logged at warning or above.
struct RestartOverAnOffer {
    const char* name;
    bool unansweredIsRestart;
    bool addsAudio;
    bool serverHadTheFirstCopy;
};

void PrintTo(const RestartOverAnOffer& row, std::ostream* os) { *os << row.name; }

class TransportRestartOverAnOfferTest : public TransportPairTest,
                                        public ::testing::WithParamInterface<RestartOverAnOffer> {};

TEST_P(TransportRestartOverAnOfferTest, EndsStableOnNewCredentialsWithEveryTrack) {
    const auto& row = GetParam();
    openClientChannels();
    connect();
    autoAnswer = false;
    const auto firstUfrag = iceUfrag(client->remoteDescription());
    if (row.addsAudio) ASSERT_EQ(failureText(client->addTransceiver(newAudioTrack(), sendOnly())), "");
    ASSERT_EQ(failureText(client->createAndSendOffer(row.unansweredIsRestart)), "");
    ASSERT_EQ(offerCount(), 2u);
    std::optional<RTCSessionDescription> firstAnswer;
    if (row.serverHadTheFirstCopy) firstAnswer = serverAnswer(*server, offer(1));

    pelorix::testing::LogCapture logs(LogLevel::debug);
    ASSERT_EQ(failureText(client->createAndSendOffer(true)), "");
    ASSERT_EQ(offerCount(), 3u);
    EXPECT_EQ(iceUfrag(offer(2)), iceUfrag(offer(1))) << "the same offer again";
    EXPECT_EQ(audioLineCount(offer(2)), audioLineCount(offer(1)));
    EXPECT_EQ(client->signalingState(), RTCSignalingState::haveLocalOffer);

    // The server answers what it has, in order; every answer goes to the client as it comes.
    autoAnswer = true;
    auto secondAnswer = serverAnswer(*server, offer(2));
    auto applied = Promise<void>::fulfilled();
    if (firstAnswer) {
        EXPECT_EQ(iceUfrag(secondAnswer), iceUfrag(*firstAnswer)) << "the server answered the same offer alike";
        applied = client->setRemoteDescription(*firstAnswer);
    }
    auto appliedSecond = client->setRemoteDescription(secondAnswer);
    EXPECT_EQ(failureText(applied), "");
    EXPECT_EQ(failureText(appliedSecond), "");
    // The follow-up (the restart, or what was added since) is answered by the server as it comes.
    ASSERT_TRUE(signal.waitUntil([&] {
        std::lock_guard lock(offersMutex);
        if (offers.size() < 4 || answered.size() + 2 != offers.size()) return false;
        for (const auto& a : answered)
            if (a.isPending()) return false;
        return true;
    }));
    {
        std::lock_guard lock(offersMutex);
        for (size_t i = 0; i < answered.size(); ++i) EXPECT_EQ(failureText(answered[i]), "") << "answer " << i;
    }
    EXPECT_EQ(client->signalingState(), RTCSignalingState::stable);
    EXPECT_FALSE(client->restartingIce());
    EXPECT_NE(iceUfrag(client->remoteDescription()), firstUfrag) << "ICE was restarted";
    EXPECT_EQ(iceUfrag(client->remoteDescription()), iceUfrag(server->localDescription()));
    EXPECT_EQ(iceUfrag(client->localDescription()), iceUfrag(server->remoteDescription()));
    EXPECT_EQ(audioLineCount(*server->remoteDescription()), row.addsAudio ? 1u : 0u);
    if (firstAnswer) EXPECT_TRUE(logs.contains("Dropping a second answer to an offer that was sent again"));
    EXPECT_TRUE(signal.waitUntil([&] { return client->isConnected(); }));
    if (row.addsAudio) {
        EXPECT_TRUE(signal.waitUntil([&] { return serverEvents->read([&] { return serverEvents->added.size(); }) == 1; }));
    }
    for (const auto& record : logs.records()) {
        if (record.source != "libwebrtc") EXPECT_LT(record.level, platform::logging::Level::warning) << record.message;
    }
    EXPECT_FALSE(logs.contains("Called in wrong state"));
}

INSTANTIATE_TEST_SUITE_P(
    Offers, TransportRestartOverAnOfferTest,
    ::testing::Values(RestartOverAnOffer{"PlainLost", false, false, false},
                      RestartOverAnOffer{"PlainAnsweredTwice", false, false, true},
                      RestartOverAnOffer{"AddingAudioLost", false, true, false},
                      RestartOverAnOffer{"AddingAudioAnsweredTwice", false, true, true},
                      RestartOverAnOffer{"RestartLost", true, false, false},
                      RestartOverAnOffer{"RestartAnsweredTwice", true, false, true},
                      RestartOverAnOffer{"RestartAddingAudioAnsweredTwice", true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// An answer that fits no offer sent (here the answer applied already, handed over a second time)
// is not dropped quietly: libwebrtc refuses it and the caller hears of it.
TEST_F(TransportPairTest, AnAnswerInTheWrongStateForAnyOtherReasonFails) {
    openClientChannels();
    connect();
    ASSERT_EQ(client->signalingState(), RTCSignalingState::stable);
    auto applied = client->remoteDescription();
    ASSERT_TRUE(applied);
    pelorix::testing::LogCapture logs(LogLevel::debug);
    EXPECT_EQ(failureText(client->setRemoteDescription(*applied)), "EngineError.webRTC failed to set remote description");
    EXPECT_FALSE(logs.contains("Dropping"));
}

// An ICE restart asked for before the first offer was ever answered (that offer lost with its
// connection): the offer goes out again as it was, candidates are held, and its answer brings the
// restart offer, whose answer ends the restart with the connection up.
TEST_F(TransportPairTest, IceRestartBeforeTheFirstAnswerSendsTheOfferAgainAndRestartsAfterItsAnswer) {
    openClientChannels();
    autoAnswer = false;
    trickleBothWays();
    ASSERT_EQ(failureText(client->createAndSendOffer()), "");
    ASSERT_EQ(offerCount(), 1u);
    ASSERT_FALSE(client->remoteDescription());

    ASSERT_EQ(failureText(client->createAndSendOffer(true)), "");
    ASSERT_EQ(offerCount(), 2u) << "the unanswered first offer was not sent again";
    // The same offer (its origin line and version, with the candidates gathered since), not a new one.
    const auto origin = [](const RTCSessionDescription& d) {
        const auto at = d.sdp.find("o=");
        return d.sdp.substr(at, d.sdp.find("\r\n", at) - at);
    };
    EXPECT_EQ(origin(offer(1)), origin(offer(0)));
    EXPECT_EQ(iceUfrag(offer(1)), iceUfrag(offer(0)));
    EXPECT_TRUE(client->restartingIce());

    autoAnswer = true;
    EXPECT_EQ(failureText(answerOffer(offer(1))), "");
    ASSERT_EQ(offerCount(), 3u);
    EXPECT_NE(iceUfrag(offer(2)), iceUfrag(offer(0))) << "the follow-up is the ICE restart";
    ASSERT_TRUE(signal.waitUntil([&] {
        return client->signalingState() == RTCSignalingState::stable && !client->restartingIce() &&
               iceUfrag(client->localDescription()) == iceUfrag(offer(2));
    }));
    EXPECT_TRUE(signal.waitUntil([&] { return client->isConnected(); }));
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
