// A full reconnect of one host's room, through two hosts' providers, with a disconnect while it is
// under way, which every other host hears as a leave. The server forgets a participant whose socket
// ends without a leave only after ten minutes here, so no leave is heard by its time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <memory>
#include <string>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Participant/RemoteParticipant.h"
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

class DisconnectDuringRejoinE2ETest : public pelorix::testing::TwoHostsTest {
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

    std::shared_ptr<SlowJoins> hooks = std::make_shared<SlowJoins>();
};

struct RejoinMoment {
    const char* name;
    bool beforeItsSocketOpens;  // else while the server holds its join
};

void PrintTo(const RejoinMoment& moment, std::ostream* out) { *out << moment.name; }

class DisconnectDuringRejoinCases : public DisconnectDuringRejoinE2ETest,
                                    public ::testing::WithParamInterface<RejoinMoment> {};

INSTANTIATE_TEST_SUITE_P(Moments, DisconnectDuringRejoinCases,
                         ::testing::Values(RejoinMoment{"BeforeTheRejoinsSocketOpens", true},
                                           RejoinMoment{"WhileTheServerHoldsTheJoin", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Alice's room disconnects while it rejoins in full: bob's host hears her leave, and the server
// lists nobody of hers.
TEST_P(DisconnectDuringRejoinCases, TheOthersHearTheLeave) {
    join(*bob);
    join(*alice);
    publishBoth(*alice);
    ASSERT_TRUE(bob->recorder()->waitFor("didParticipantAvailable", {"alice", "true"}, kWait)) << callsText(*bob);

    auto room = providerOf(*alice)->room();
    std::weak_ptr<pelorix::sdk::Room> weak = room;
    if (GetParam().beforeItsSocketOpens) {
        // The rejoin's socket never opens: the disconnect comes just before it would.
        pelorix::sdk::RoomInternals::setBeforeSignalConnects(*room, [weak] {
            if (auto r = weak.lock(); r && r->connectionState().isReconnecting()) r->disconnect();
        });
    } else {
        hooks->delay = 5.0;
    }
    forceFullReconnect(*alice);
    if (!GetParam().beforeItsSocketOpens) {
        ASSERT_TRUE(waitUntil([&] { return room->connectionState().isReconnecting(); }, kWait));
        alice->disconnect();
    }
    EXPECT_TRUE(waitUntil([&] { return lastAvailability(*bob, "alice") == "false"; }, kWait)) << callsText(*bob);
    EXPECT_TRUE(waitUntil([&] {
        for (const auto& info : server->rooms().participants(kRoom)) {
            if (info.identity() == "alice") return false;
        }
        return true;
    }, kWait)) << "the server still lists alice";
    EXPECT_TRUE(waitUntil([&] { return remoteNamed(*bob, "alice") == nullptr; }, kWait)) << "bob's room holds alice";
}

}  // namespace
}  // namespace olvex::callmodule
