// What the devserver keeps of the sessions it has had: a server for tests keeps them all for the
// test to look at; one that runs on keeps only the live ones, and none of their requests.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Pelorix/Core/Room.h"
#include "devserver/DevServer.h"
#include "devserver/SignalSession.h"
#include "support/DevServerTest.h"
#include "support/RoomMember.h"
#include "support/Wait.h"

namespace pelorix::sdk {
namespace {

using ::pelorix::testing::waitUntil;
constexpr double kWait = 20.0;

class ServerHistoryE2ETest : public testing::DevServerTest, public ::testing::WithParamInterface<bool> {
protected:
    devserver::DevServerSettings serverSettings() const override {
        auto settings = DevServerTest::serverSettings();
        settings.keepHistory = GetParam();
        return settings;
    }
    bool everyEnded() const {
        for (const auto& session : server->sessions()) {
            if (!session->hasEnded()) return false;
        }
        return true;
    }
};

TEST_P(ServerHistoryE2ETest, KeepsEverySessionForTestsAndOnlyTheLiveOnesOtherwise) {
    const bool keep = GetParam();
    constexpr int kSessions = 5;
    for (int i = 0; i < kSessions; ++i) {
        testing::RoomMember member;
        member.room->connect(url(), token("p" + std::to_string(i))).wait(kWait);
        ASSERT_TRUE(member.room->connectionState().isConnected());
        member.room->disconnect().wait(kWait);
        ASSERT_TRUE(waitUntil([&] { return everyEnded(); }, kWait));
    }
    testing::RoomMember last;
    last.room->connect(url(), token("last")).wait(kWait);
    ASSERT_TRUE(last.room->connectionState().isConnected());
    const auto sessions = server->sessions();
    ASSERT_EQ(sessions.size(), keep ? kSessions + 1u : 1u);
    EXPECT_EQ(sessions.back()->info().identity, "last");
    // The connected client has sent its answer to the subscriber offer at least.
    EXPECT_EQ(sessions.back()->requests().empty(), !keep);
    EXPECT_EQ(server->upgradeQueries().size(), keep ? kSessions + 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(History, ServerHistoryE2ETest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("Kept") : std::string("RunningOn"); });

}  // namespace
}  // namespace pelorix::sdk
