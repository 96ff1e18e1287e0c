// A first connect that fails after the server admitted its participant (its join response came,
// then its peer connections never connected) tells the server that it leaves: the others hear the
// participant leave as soon as the connect has failed, not once the server gives up waiting for a
// resume (ten minutes here), and the server lists nobody of that identity.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Pelorix/Core/Engine.h"
#include "Pelorix/Core/Room.h"
#include "Pelorix/Types/Errors.h"
#include "devserver/DevServer.h"
#include "devserver/RoomRegistry.h"
#include "devserver/ServerHooks.h"
#include "devserver/SignalSession.h"
#include "support/EngineTestSupport.h"
#include "support/RecordingRoomDelegate.h"
#include "support/TwoRoomsTest.h"
#include "support/Wait.h"

namespace pelorix::sdk {
namespace {

using testing::waitUntil;
constexpr double kWait = 20.0;

// Alice's descriptions never reach the media side: neither of her peer connections connects.
struct SwallowAlicesDescriptions final : devserver::ServerHooks {
    bool onRequest(const std::shared_ptr<devserver::SignalSession>& session, const SignalRequest& request) override {
        return session->info().identity == "alice" && (request.has_offer() || request.has_answer() || request.has_trickle());
    }
};

class FailedConnectLeavesE2ETest : public ::pelorix::testing::TwoRoomsTest {
protected:
    devserver::DevServerSettings serverSettings() const override {
        auto settings = TwoRoomsTest::serverSettings();
        settings.departureTimeout = 600;
        return settings;
    }
    std::shared_ptr<devserver::ServerHooks> serverHooks() const override {
        return std::make_shared<SwallowAlicesDescriptions>();
    }
};

TEST_F(FailedConnectLeavesE2ETest, TheOthersHearTheParticipantLeaveAtOnce) {
    auto events = std::make_shared<testing::RecordingRoomDelegate>();
    bob->add(events);
    bob->connect(url(), token("bob")).wait(kWait);

    auto error = testing::failureOf(alice->connect(url(), token("alice")), Engine::primaryTransportConnectTimeout + kWait);
    ASSERT_TRUE(error) << "alice's connect did not fail";
    EXPECT_NE(errorDescription(error).find("primary transport didn't connect"), std::string::npos)
        << errorDescription(error);
    std::string aliceSid;
    for (const auto& session : server->sessions()) {
        if (session->info().identity == "alice") aliceSid = session->info().participantSid;
    }
    ASSERT_FALSE(aliceSid.empty()) << "the server never admitted alice";
    ASSERT_TRUE(events->waitFor("join:" + aliceSid)) << "bob never heard alice join";

    EXPECT_TRUE(events->waitFor("leave:" + aliceSid, testing::WaitLimit(kWait))) << "bob never heard alice leave";
    EXPECT_TRUE(waitUntil([&] { return !server->rooms().participant("room1", aliceSid); }, kWait))
        << "the server still lists alice";
    EXPECT_TRUE(alice->remoteParticipants().empty());
    EXPECT_FALSE(alice->localParticipant());
}

}  // namespace
}  // namespace pelorix::sdk
