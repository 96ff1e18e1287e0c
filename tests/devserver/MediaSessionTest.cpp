// The development server's media session on its own: the first subscriber offer, and requests
// from the network that it cannot use (malformed candidates, descriptions of the wrong type or
// with unusable SDP), which it drops without answering and without stopping.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "Pelorix/Extensions/WebRTCFactory.h"
#include "devserver/MediaRouter.h"
#include "devserver/MediaSession.h"
#include "platform/webrtc/RTCPeerConnection.h"
#include "platform/webrtc/RTCPeerConnectionFactory.h"
#include "support/EventLog.h"

namespace pelorix::devserver {
namespace {

using namespace std::chrono_literals;

// The responses a session sends, with a bounded wait.
class SentResponses {
public:
    // The returned function keeps a pointer to this object, so the object must outlive the session
    // that calls it. The fixture declares sent before session for that reason: members are
    // destroyed in reverse order, so the fixture lets go of its session first.
    MediaSession::Send sender() {
        return [this](const SignalResponse& r) { log_.record(r); };
    }
    ::testing::AssertionResult waitFor(const std::function<bool(const std::vector<SignalResponse>&)>& pred,
                                       ::pelorix::testing::WaitLimit bound = ::pelorix::testing::kWaitLimit) {
        return log_.waitUntil(pred, bound);
    }
    // Returns a copy, so a test can walk the responses while the session goes on recording new
    // ones.
    std::vector<SignalResponse> all() { return log_.events(); }
    // Counts inside the log's read instead of copying the responses out. A response holds one
    // message case at a time, so it is counted under one case only.
    size_t count(SignalResponse::MessageCase c) {
        return log_.read([&](const std::vector<SignalResponse>& responses) {
            return size_t(std::count_if(responses.begin(), responses.end(), [&](auto& r) { return r.message_case() == c; }));
        });
    }

private:
    ::pelorix::testing::EventLog<SignalResponse> log_;
};

class MediaSessionTest : public ::testing::Test {
protected:
    // The session is registered with the router before it starts, so the router can already find
    // it when the first offer is made.
    void SetUp() override {
        session = MediaSession::create("room1", "PA_1", sent.sender(), router);
        router->add(session);
        session->start();
    }
    // Also runs after a test that closed the session itself, so it relies on close() being
    // harmless when repeated.
    void TearDown() override { session->close(); }

    std::shared_ptr<MediaRouter> router = std::make_shared<MediaRouter>();
    SentResponses sent;
    std::shared_ptr<MediaSession> session;
};

// The offer a client peer connection makes, or nothing when it fails or takes over 20 s.
std::optional<platform::webrtc::RTCSessionDescription> offerOf(platform::webrtc::RTCPeerConnection& client) {
    // The promise turns the callback, which arrives on another thread, into a result the test can
    // wait for.
    std::promise<std::optional<platform::webrtc::RTCSessionDescription>> made;
    client.offer(platform::webrtc::RTCMediaConstraints(),
                 [&made](std::optional<platform::webrtc::RTCSessionDescription> d, std::exception_ptr) {
                     // The error is not passed on: a failed offer arrives as an empty description,
                     // so callers see the same empty result as after a timeout.
                     made.set_value(std::move(d));
                 });
    auto future = made.get_future();
    if (future.wait_for(20s) != std::future_status::ready) return std::nullopt;
    return future.get();
}

TEST_F(MediaSessionTest, StartsWithASubscriberOfferOfItsTwoDataChannels) {
    ASSERT_TRUE(sent.waitFor([](auto& r) {
        return std::any_of(r.begin(), r.end(), [](auto& x) { return x.has_offer(); });
    }));
    for (const auto& r : sent.all()) {
        if (!r.has_offer()) continue;
        EXPECT_EQ(r.offer().type(), "offer");
        // Data channels of one peer connection share a single m=application section, so this shows
        // that the offer has channels but not how many.
        EXPECT_NE(r.offer().sdp().find("m=application"), std::string::npos);
    }
    // Nobody answers the offer in this test, and the count stays at one.
    EXPECT_EQ(session->counters().subscriberOffers, 1);
    EXPECT_EQ(router->session("room1", "PA_1"), session);
}

TEST_F(MediaSessionTest, MalformedCandidatesAreRefusedAndCounted) {
    // The first five fail as a whole: empty, not JSON, not an object, a candidate that is not a
    // string, and no candidate at all. The last three share one candidate line and differ only in
    // an index that is negative, fractional or a string.
    const std::vector<std::string> texts = {
        "",
        "not json",
        "[1, 2]",
        R"({"candidate": 5})",
        R"({"sdpMid": "0"})",
        R"({"candidate": "candidate:1 1 udp 1 127.0.0.1 9 typ host", "sdpMLineIndex": -1})",
        R"({"candidate": "candidate:1 1 udp 1 127.0.0.1 9 typ host", "sdpMLineIndex": 1.5})",
        R"({"candidate": "candidate:1 1 udp 1 127.0.0.1 9 typ host", "sdpMLineIndex": "0"})",
    };
    for (const auto& text : texts) {
        // Both targets are tried, so the 8 texts make 16 trickle requests, and the refused count
        // must reach 16.
        for (auto target : {pelorix::PUBLISHER, pelorix::SUBSCRIBER}) {
            pelorix::TrickleRequest trickle;
            trickle.set_candidateinit(text);
            trickle.set_target(target);
            session->handleTrickle(trickle);
        }
    }
    // The result is not used. The call returns only after the trickles queued before it have been
    // handled; without it the counters could be read too early and show fewer than 16.
    session->subscriberChannelsOpen();  // a round trip through the session's serial queue
    EXPECT_EQ(session->counters().candidatesRefused, int(texts.size() * 2));
    EXPECT_EQ(session->counters().candidatesAdded, 0);
}

TEST_F(MediaSessionTest, OffersItCannotUseAreNotAnsweredAndTheNextGoodOneIs) {
    // A client peer connection with a data channel makes the good offer.
    auto client = pelorix::sdk::WebRTCFactory::createPeerConnection(platform::webrtc::RTCConfiguration(),
                                                                    platform::webrtc::RTCMediaConstraints());
    ASSERT_TRUE(client);
    // Without a channel or a track the client's offer would have no media section to negotiate.
    ASSERT_TRUE(client->dataChannel("_reliable", platform::webrtc::RTCDataChannelConfiguration()));
    std::optional<platform::webrtc::RTCSessionDescription> made = offerOf(*client);
    ASSERT_TRUE(made);
    const auto good = *made;

    // The first two carry the good SDP, so only their type can be the reason for refusing them;
    // "Offer" shows that the type is matched by case. The third has the right type and SDP that
    // cannot be parsed.
    pelorix::SessionDescription wrongType;
    wrongType.set_type("answer");
    wrongType.set_sdp(good.sdp);
    pelorix::SessionDescription unknownType;
    unknownType.set_type("Offer");
    unknownType.set_sdp(good.sdp);
    pelorix::SessionDescription garbage;
    garbage.set_type("offer");
    garbage.set_sdp("v=0\r\nnothing usable\r\n");
    for (const auto& bad : {wrongType, unknownType, garbage}) session->handleOffer(bad);

    pelorix::SessionDescription offer;
    offer.set_type("offer");
    offer.set_sdp(good.sdp);
    session->handleOffer(offer);
    ASSERT_TRUE(sent.waitFor([](auto& r) { return std::any_of(r.begin(), r.end(), [](auto& x) { return x.has_answer(); }); }));
    // Four offers went in and one answer came out. The bad ones were handed over first, so this
    // answer also shows that they did not stop the session.
    EXPECT_EQ(sent.count(SignalResponse::kAnswer), 1u);
    EXPECT_EQ(session->counters().offersAnswered, 1);
    for (const auto& r : sent.all()) {
        if (r.has_answer()) {
            EXPECT_EQ(r.answer().type(), "answer");
        }
    }
    client->close();
}

// Like a production server, the session answers audio as Opus only, and tells the client to use
// DTX on an audio track announced without disable_dtx.
TEST_F(MediaSessionTest, AudioIsAnsweredAsOpusOnlyWithDtxForATrackThatAskedForIt) {
    auto& factory = pelorix::sdk::WebRTCFactory::peerConnectionFactory();
    auto client = pelorix::sdk::WebRTCFactory::createPeerConnection(platform::webrtc::RTCConfiguration(),
                                                                    platform::webrtc::RTCMediaConstraints());
    ASSERT_TRUE(client);
    platform::webrtc::RTCRtpTransceiverInit init;
    init.direction = platform::webrtc::RTCRtpTransceiverDirection::sendOnly;
    init.streamIds = {"stream"};
    // The track id "cid-mic" is the one given to expectTrack below, which lets the session tie the
    // announced settings to this track in the offer.
    ASSERT_TRUE(client->addTransceiver(factory.audioTrack(factory.audioSource(), "cid-mic"), init));
    std::optional<platform::webrtc::RTCSessionDescription> made = offerOf(*client);
    ASSERT_TRUE(made);
    const auto clientOffer = *made;
    // Guards the checks for absent codecs further down: if the client offered Opus alone, they
    // would pass whatever the session did.
    ASSERT_NE(clientOffer.sdp.find("PCMU/8000"), std::string::npos) << "the client offers more than Opus";
    std::promise<std::exception_ptr> localSet;
    // The client must hold its own offer as local description before it can accept an answer to
    // it, which the end of this test asks of it.
    client->setLocalDescription(clientOffer, [&localSet](std::exception_ptr e) { localSet.set_value(e); });
    auto localFuture = localSet.get_future();
    ASSERT_EQ(localFuture.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(localFuture.get(), nullptr);

    pelorix::TrackInfo info;
    info.set_sid("TR_mic");
    info.set_type(pelorix::AUDIO);
    info.set_disable_dtx(false);
    // Announced before the offer is handed over, so that the DTX setting is known when the answer
    // is made.
    session->expectTrack("cid-mic", info);
    pelorix::SessionDescription offer;
    offer.set_type("offer");
    offer.set_sdp(clientOffer.sdp);
    session->handleOffer(offer);
    ASSERT_TRUE(sent.waitFor([](auto& r) { return std::any_of(r.begin(), r.end(), [](auto& x) { return x.has_answer(); }); }));
    std::string answer;
    for (const auto& r : sent.all()) {
        if (r.has_answer()) answer = r.answer().sdp();
    }
    const auto audio = answer.find("m=audio ");
    ASSERT_NE(audio, std::string::npos) << answer;
    const auto lineEnd = answer.find("\r\n", audio);
    const std::string mline = answer.substr(audio, lineEnd - audio);
    // A line such as "m=audio 9 UDP/TLS/RTP/SAVPF 111" has three spaces when it lists one payload
    // type, and each further type would add one.
    EXPECT_EQ(std::count(mline.begin(), mline.end(), ' '), 3) << "one payload type: " << mline;
    // With a single payload type listed, the text after the last space is that type, 111 in the
    // example above. The rtpmap and fmtp lines are then looked up by it.
    const std::string pt = mline.substr(mline.rfind(' ') + 1);
    EXPECT_NE(answer.find("a=rtpmap:" + pt + " opus/48000/2\r\n"), std::string::npos) << answer;
    // Searches the whole answer and not just the m= line, so an attribute line left behind for a
    // dropped codec is found too.
    for (const char* gone : {"PCMU", "PCMA", "G722", "ISAC", "telephone-event"}) {
        EXPECT_EQ(answer.find(gone), std::string::npos) << gone;
    }
    const auto fmtp = answer.find("a=fmtp:" + pt + " ");
    ASSERT_NE(fmtp, std::string::npos) << answer;
    // The search is cut off at the end of this fmtp line, so usedtx=1 elsewhere in the answer
    // would not count.
    EXPECT_NE(answer.substr(fmtp, answer.find("\r\n", fmtp) - fmtp).find("usedtx=1"), std::string::npos) << answer;

    // The client takes the answer.
    std::promise<std::exception_ptr> applied;
    // The text checks above cannot show that the answer is still valid as a whole; a real peer
    // connection applying it without an error does.
    client->setRemoteDescription(platform::webrtc::RTCSessionDescription(platform::webrtc::RTCSdpType::answer, answer),
                                 [&applied](std::exception_ptr e) { applied.set_value(e); });
    auto appliedFuture = applied.get_future();
    ASSERT_EQ(appliedFuture.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(appliedFuture.get(), nullptr);
    client->close();
}

TEST_F(MediaSessionTest, AnAnswerWithoutAnOutstandingOfferIsIgnoredAndClosingIsIdempotent) {
    // Waiting for the first offer settles the offer count at one, so the check after closing
    // cannot be upset by an offer that was still on its way.
    ASSERT_TRUE(sent.waitFor([](auto& r) { return std::any_of(r.begin(), r.end(), [](auto& x) { return x.has_offer(); }); }));
    pelorix::SessionDescription offerAsAnswer;
    offerAsAnswer.set_type("offer");
    offerAsAnswer.set_sdp("v=0\r\n");
    // The description has the type "offer", which handleAnswer cannot use as an answer.
    session->handleAnswer(offerAsAnswer);
    session->close();
    session->close();
    EXPECT_EQ(session->subscriberState(), platform::webrtc::RTCPeerConnectionState::closed);
    // Taken after closing, so the comparison covers only what negotiateSubscriber does. The
    // counter shows that no further offer was made, and the log size that no response of another
    // kind was sent either.
    const size_t before = sent.all().size();
    session->negotiateSubscriber(true);  // after close: nothing is sent
    EXPECT_EQ(session->counters().subscriberOffers, 1);
    EXPECT_EQ(sent.all().size(), before);
}

}  // namespace
}  // namespace pelorix::devserver
