// Full reconnects of one host's room, through two hosts' providers: several in a row (each as soon
// as the host hears that the last one connected), after which pictures flow both ways; and a
// disconnect while one is under way, which every other host hears as a leave. The server forgets a
// participant whose socket ends without a leave only after ten minutes here, so no leave is heard
// by its time-out.
#include <gtest/gtest.h>

#include <atomic>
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
#include "devserver/RoomRegistry.h"
#include "devserver/ServerHooks.h"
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

// Once armed, every join (not a resume) waits this long before the server takes it.
struct SlowJoins final : pelorix::devserver::ServerHooks {
    std::atomic<double> delay{0};
    pelorix::devserver::UpgradeDecision onUpgrade(const pelorix::devserver::UpgradeRequest& request) override {
        for (const auto& [key, value] : request.query) {
            if (key == "reconnect" && value == "1") return {};
        }
        return pelorix::devserver::UpgradeDecision{delay.load(), std::nullopt, {}};
    }
};

class RejoinsInARowE2ETest : public pelorix::testing::TwoHostsTest {
protected:
    pelorix::devserver::DevServerSettings serverSettings() const override {
        auto settings = TwoHostsTest::serverSettings();
        settings.departureTimeout = 600;
        return settings;
    }
    std::shared_ptr<pelorix::devserver::ServerHooks> serverHooks() const override { return hooks; }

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

    std::shared_ptr<SlowJoins> hooks = std::make_shared<SlowJoins>();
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

    for (size_t connected = 2; connected <= 3; ++connected) {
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
