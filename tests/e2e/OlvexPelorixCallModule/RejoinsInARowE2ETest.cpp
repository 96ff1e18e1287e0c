// Full reconnects of one host's room in a row, through two hosts' providers: each begins as soon as
// the host hears that the last one connected, and pictures flow both ways afterwards.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/RemoteTrackPublication.h"
#include "Pelorix/Track/Track.h"
#include "Pelorix/Track/VideoTrack.h"
#include "demo/FrameCounter.h"
#include "devserver/DevServer.h"
#include "platform/host/testing/ScriptedHost.h"
#include "support/HostProviders.h"
#include "support/TwoHostsTest.h"

namespace olvex::callmodule {
namespace {

using olvex::core::ScriptedHost;
using pelorix::testing::providerOf;
using pelorix::testing::remoteNamed;
using pelorix::testing::waitUntil;
constexpr double kWait = 20.0;
constexpr const char* kRoom = "rejoins";
constexpr size_t kReconnects = 4;

class RejoinsInARowE2ETest : public pelorix::testing::TwoHostsTest {
protected:
    pelorix::devserver::DevServerSettings serverSettings() const override {
        auto settings = TwoHostsTest::serverSettings();
        settings.departureTimeout = 600;
        return settings;
    }

    void join(ScriptedHost& host) {
        ASSERT_TRUE(host.initSession(server->url()));
        host.initPublisher("LOW");
        ASSERT_TRUE(host.connect(server->tokens().issue(host.name(), host.name(), kRoom)));
        ASSERT_TRUE(host.recorder()->waitFor("didSessionConnected", {}, kWait)) << callsText(host);
    }

    // Frames of `identity`'s camera arrive at `host`'s room.
    static ::testing::AssertionResult receivesCameraFrames(const ScriptedHost& host, const std::string& identity) {
        std::shared_ptr<pelorix::sdk::VideoTrack> seen;
        auto subscribed = waitUntil(identity + "'s camera subscribed at " + host.name(), [&] {
            auto participant = remoteNamed(host, identity);
            auto publication = participant ? participant->getTrackPublication(pelorix::sdk::Track::Source::camera) : nullptr;
            seen = publication ? std::dynamic_pointer_cast<pelorix::sdk::VideoTrack>(publication->track()) : nullptr;
            return seen != nullptr;
        }, kWait);
        if (!subscribed) return subscribed;
        auto frames = std::make_shared<pelorix::demo::FrameCounter>();
        seen->add(frames);
        auto arrived = waitUntil("5 frames of " + identity + "'s camera at " + host.name(),
                                 [&] { return frames->frames() >= 5; }, kWait);
        seen->remove(frames);
        return arrived;
    }
};

// Alice's room rejoins in full, and again (and again) as soon as her host hears it connected:
// pictures flow both ways afterwards, and bob's room holds alice's newest session.
TEST_F(RejoinsInARowE2ETest, PicturesFlowBothWaysAfterFullReconnectsInARow) {
    join(*alice);
    join(*bob);
    publishBoth(*alice);
    publishBoth(*bob);
    ASSERT_TRUE(receivesCameraFrames(*bob, "alice"));
    ASSERT_TRUE(receivesCameraFrames(*alice, "bob"));

    for (size_t connected = 2; connected <= 1 + kReconnects; ++connected) {
        forceFullReconnect(*alice);
        ASSERT_TRUE(alice->recorder()->waitFor("didSessionConnected", {}, kWait, connected)) << callsText(*alice);
    }
    const std::string sid = providerOf(*alice)->room()->localParticipant()->sid();
    EXPECT_TRUE(waitUntil([&] {
        auto participant = remoteNamed(*bob, "alice");
        return participant && participant->sid() == sid;
    }, kWait)) << "bob's room does not hold alice's newest session";
    EXPECT_TRUE(receivesCameraFrames(*bob, "alice"));
    EXPECT_TRUE(receivesCameraFrames(*alice, "bob"));
}

}  // namespace
}  // namespace olvex::callmodule
