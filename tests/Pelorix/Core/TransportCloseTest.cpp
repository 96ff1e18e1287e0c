// Closing a transport: a waiting offer request is cancelled, no event follows close(), and
// callbacks that libwebrtc still had in flight never reach a transport that is gone.

#include <gtest/gtest.h>

#include "Pelorix/Core/Transport.h"
#include "TransportTestSupport.h"
#include "platform/dispatch/Clock.h"

namespace pelorix::sdk::testing {
namespace {

TEST_F(TransportPairTest, CloseCancelsAnOfferRequestStillWaitingInTheDebounce) {
    platform::dispatch::ScopedManualClock clock;
    client->negotiate();
    clock.advance(0.05);
    ASSERT_EQ(failureText(client->close()), "");
    clock.advance(1.0);
    EXPECT_EQ(offerCount(), 0u);
    EXPECT_EQ(client->signalingState(), platform::webrtc::RTCSignalingState::closed);
}

TEST_F(TransportPairTest, CloseEndsEventsAndReleasesTheConnection) {
    openClientChannels();
    connect();
    auto close = client->close();
    EXPECT_TRUE(client->isClosed());
    ASSERT_EQ(failureText(close), "");
    webRTCQueue()->sync([] {});  // the scheduled close has run
    EXPECT_EQ(client->connectionState(), platform::webrtc::RTCPeerConnectionState::closed);
    EXPECT_EQ(client->signalingState(), platform::webrtc::RTCSignalingState::closed);
    // A second close is harmless.
    EXPECT_EQ(failureText(client->close()), "");
}

class TransportCloseInFlightTest : public TransportPairTest {
protected:
    // Statistics on both sides: the client's requests are in flight when it closes, and the
    // server's reports serve as a clock that runs while we watch the closed client.
    void SetUp() override { makeTransports(true, true); }
};

TEST_F(TransportCloseInFlightTest, TransportClosedWithCallbacksInFlightIsNeverCalledBackAndGoesAway) {
    auto source = WebRTCFactory::createAudioSource(std::nullopt);
    auto track = WebRTCFactory::createAudioTrack(source);
    platform::webrtc::RTCRtpTransceiverInit init;
    init.direction = platform::webrtc::RTCRtpTransceiverDirection::sendOnly;
    ASSERT_EQ(failureText(client->addTransceiver(track, init)), "");
    openClientChannels();
    connect();
    ASSERT_TRUE(signal.waitUntil([&] { return clientEvents->read([&] { return clientEvents->stats.size(); }) >= 1; }));

    // An ICE restart starts new gathering (candidates, state changes) and a negotiation; the
    // transport is closed and dropped while all of it is under way.
    auto restart = client->createAndSendOffer(true);
    client->negotiate();
    auto closed = client->close();
    client->multicastQueue()->sync([] {});  // a delivery that had begun before close() has ended
    const size_t eventsAtClose = clientEvents->eventCount();
    std::weak_ptr<Transport> weak = client;
    client.reset();
    ASSERT_EQ(failureText(closed), "");

    // Watch for two more seconds of the server's statistics (and its reaction to the closed peer).
    const size_t serverStats = serverEvents->read([&] { return serverEvents->stats.size(); });
    ASSERT_TRUE(signal.waitUntil([&] { return serverEvents->read([&] { return serverEvents->stats.size(); }) >= serverStats + 2; }));
    EXPECT_EQ(clientEvents->eventCount(), eventsAtClose) << "an event reached the delegate after close()";
    EXPECT_TRUE(signal.waitUntil([&] { return weak.expired(); }, 10s)) << "the closed transport was never released";
    try {
        restart.wait(10);
    } catch (...) {
    }
    EXPECT_FALSE(restart.isPending()) << "the offer chain of a closed transport never settled";
}

}  // namespace
}  // namespace pelorix::sdk::testing
