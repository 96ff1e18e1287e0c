// A connection that a reconnect brought back is as healthy as the first one: a resumed session keeps
// alive with the ping interval and time-out its join response gave (it pings through a calm of
// several periods, and a server that stops answering is noticed within the time-out), and a socket
// lost after a full rejoin is resumed, keeping the participant's sid, its tracks and the others'
// view of it.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <vector>
#include <string>

#include "Pelorix/Core/Engine.h"
#include "Pelorix/Core/Room.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Track/Local/LocalAudioTrack.h"
#include "devserver/DevServer.h"
#include "devserver/SignalSession.h"
#include "support/DevServerTest.h"
#include "support/LogCapture.h"
#include "support/RecordingRoomDelegate.h"
#include "support/RoomMember.h"

namespace pelorix::sdk {
namespace {

using testing::LogCapture;
using testing::waitUntil;

constexpr double kWait = 20.0;
constexpr int32_t kPingInterval = 1;
constexpr int32_t kPingTimeout = 3;

std::shared_ptr<devserver::SignalSession> liveSessionOf(devserver::DevServer& server, const std::string& sid) {
    for (const auto& session : server.sessions()) {
        if (!session->hasEnded() && session->info().participantSid == sid) return session;
    }
    return nullptr;
}

size_t pingsReceived(const devserver::SignalSession& session) {
    size_t pings = 0;
    for (const auto& request : session.requests()) pings += request.has_ping() ? 1 : 0;
    return pings;
}

std::string queryValue(const devserver::QueryItems& query, const std::string& key) {
    for (const auto& [k, v] : query) {
        if (k == key) return v;
    }
    return {};
}

class ReconnectAfterReconnectE2ETest : public ::pelorix::testing::DevServerTest {
protected:
    devserver::DevServerSettings serverSettings() const override {
        auto settings = DevServerTest::serverSettings();
        settings.pingInterval = kPingInterval;
        settings.pingTimeout = kPingTimeout;
        return settings;
    }

    // The server drops the socket of the live session of `sid` (no close frame): the room resumes.
    // Returns the session that took over, once the room is connected again.
    std::shared_ptr<devserver::SignalSession> dropAndResume(testing::RoomMember& member, const std::string& sid) {
        auto session = liveSessionOf(*server, sid);
        if (!session) {
            ADD_FAILURE() << "no live session of " << sid;
            return nullptr;
        }
        const size_t reconnects = member.recorder->count("state:connected<-reconnecting");
        session->drop();
        if (!waitUntil("the room to come back",
                       [&] { return member.recorder->count("state:connected<-reconnecting") > reconnects; }, kWait)) {
            ADD_FAILURE() << "no reconnect after the drop";
            return nullptr;
        }
        std::shared_ptr<devserver::SignalSession> next;
        waitUntil("the resumed session", [&] {
            next = liveSessionOf(*server, sid);
            return next && next != session;
        }, kWait);
        return next;
    }
};

// Alice's socket is dropped and she resumes: the resumed session pings every interval through a
// calm of several periods (the room stays connected), and when the server then stops answering
// (no pongs) she notices within the ping time-out, as on her first connection, and resumes again.
TEST_F(ReconnectAfterReconnectE2ETest, AResumedSessionKeepsAliveAsTheFirstOne) {
    LogCapture logs(LogLevel::debug);
    testing::RoomMember alice;
    alice.room->connect(url(), token("alice")).wait(kWait);
    const std::string sid = alice.room->localParticipant()->sid();
    auto first = liveSessionOf(*server, sid);
    ASSERT_TRUE(first);
    ASSERT_TRUE(waitUntil("the first session's pings", [&] { return pingsReceived(*first) >= 2; }, kWait));

    auto resumed = dropAndResume(alice, sid);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(queryValue(resumed->info().query, "reconnect"), "1");
    EXPECT_EQ(alice.room->localParticipant()->sid(), sid) << "a resume keeps the participant's sid";

    // A calm of several ping periods: the resumed session is pinged as the first one was.
    EXPECT_TRUE(waitUntil("4 pings on the resumed session", [&] { return pingsReceived(*resumed) >= 4; }, kWait))
        << pingsReceived(*resumed) << " ping(s) after the resume";
    EXPECT_FALSE(resumed->hasEnded());
    EXPECT_EQ(alice.recorder->count("state:reconnecting<-connected"), 1u) << "the resumed connection was lost";
    EXPECT_EQ(logs.count("ping/pong timed out"), 0u);

    // The server stops answering: the ping time-out ends the resumed connection (long before the
    // socket's idle limit), and alice resumes once more.
    resumed->setSilent(true);
    EXPECT_TRUE(waitUntil("the ping time-out", [&] { return logs.count("ping/pong timed out") >= 1; }, kWait));
    ASSERT_TRUE(waitUntil("a second resume", [&] {
        return alice.recorder->count("state:connected<-reconnecting") >= 2 && alice.room->connectionState().isConnected();
    }, kWait));
    EXPECT_EQ(alice.room->localParticipant()->sid(), sid);
}

// Alice's socket is dropped, and the server no longer knows her session: it refuses the resume
// ("participant not found"). Her next attempt joins anew, under a new sid, instead of asking the
// server to resume again.
TEST_F(ReconnectAfterReconnectE2ETest, AResumeOfASessionTheServerForgotIsFollowedByAJoin) {
    LogCapture logs(LogLevel::debug);
    testing::RoomMember alice;
    alice.room->connect(url(), token("alice")).wait(kWait);
    const std::string sid = alice.room->localParticipant()->sid();
    auto session = liveSessionOf(*server, sid);
    ASSERT_TRUE(session);
    server->refuseUpgrades([](const devserver::UpgradeRequest& request) {
        return queryValue(request.query, "reconnect") == "1";
    }, 404, "participant not found");
    const size_t upgradesBefore = server->upgradeQueries().size();
    session->drop();

    ASSERT_TRUE(waitUntil("alice joined anew", [&] {
        auto local = alice.room->localParticipant();
        return alice.room->connectionState().isConnected() && local && local->sid() != sid &&
               liveSessionOf(*server, local->sid());
    }, kWait));
    const auto upgrades = server->upgradeQueries();
    std::vector<std::string> kinds;
    for (size_t i = upgradesBefore; i < upgrades.size(); ++i) {
        kinds.push_back(queryValue(upgrades[i], "reconnect") == "1" ? "resume" : "join");
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"resume", "join"}));
    if (HasFailure()) {
        for (const auto& line : logs.messages()) {
            if (line.find("[reconnect]") != std::string::npos) std::cout << line << "\n";
        }
    }
}

// Alice makes a full rejoin (the server's leave allows a reconnect), then her socket is dropped:
// that drop is resumed, not rejoined. She keeps the sid the rejoin gave her and her track; bob hears
// her neither leave nor join again, and her track is not published again.
TEST_F(ReconnectAfterReconnectE2ETest, ADropAfterAFullReconnectResumesAndKeepsTheSid) {
    LogCapture logs(LogLevel::debug);
    testing::RoomMember alice, bob;
    alice.room->connect(url(), token("alice")).wait(kWait);
    bob.room->connect(url(), token("bob")).wait(kWait);
    ASSERT_TRUE(alice.room->localParticipant()->publishAudioTrack(LocalAudioTrack::createTrack("microphone")).wait(kWait));

    auto session = liveSessionOf(*server, alice.room->localParticipant()->sid());
    ASSERT_TRUE(session);
    session->sendLeave(true);
    ASSERT_TRUE(waitUntil("the room to take the leave", [&] {
        return RoomInternals::engine(*alice.room)->state().get(&Engine::State::nextPreferredReconnectMode).has_value();
    }));
    session->close(1000, "leave");
    ASSERT_TRUE(alice.recorder->waitFor("state:connected<-reconnecting", kWait));
    ASSERT_EQ(logs.count("[reconnect] starting FULL reconnect sequence..."), 1u);
    const std::string sid = alice.room->localParticipant()->sid();
    ASSERT_TRUE(waitUntil("alice's track published again, and heard by bob", [&] {
        auto remote = bob.room->remoteParticipants();
        auto it = remote.find(sid);
        return alice.room->localParticipant()->tracks().size() == 1u && it != remote.end() &&
               it->second->tracks().size() == 1u;
    }, kWait));
    // The republish's own event may come after its publication is listed.
    ASSERT_TRUE(waitUntil("the republish told", [&] {
        return !alice.recorder->eventsStartingWith("localPublished:" + sid + "/").empty();
    }, kWait));
    ASSERT_TRUE(alice.recorder->flush(*alice.room));
    ASSERT_TRUE(bob.recorder->flush(*bob.room));
    alice.recorder->clear();
    bob.recorder->clear();
    const size_t upgradesBefore = server->upgradeQueries().size();

    ASSERT_TRUE(dropAndResume(alice, sid));
    EXPECT_EQ(logs.count("[reconnect] starting FULL reconnect sequence..."), 1u) << "the drop was rejoined";
    EXPECT_GE(logs.count("[reconnect] starting QUICK reconnect sequence..."), 1u);
    const auto upgrades = server->upgradeQueries();
    ASSERT_GT(upgrades.size(), upgradesBefore);
    EXPECT_EQ(queryValue(upgrades[upgradesBefore], "reconnect"), "1") << "the drop's first attempt was no resume";
    EXPECT_EQ(alice.room->localParticipant()->sid(), sid);
    EXPECT_EQ(alice.room->localParticipant()->tracks().size(), 1u);

    ASSERT_TRUE(alice.recorder->flush(*alice.room));
    ASSERT_TRUE(bob.recorder->flush(*bob.room));
    EXPECT_TRUE(alice.recorder->eventsStartingWith("localPublished:").empty())
        << ::testing::PrintToString(alice.recorder->events());
    EXPECT_EQ(bob.recorder->count("leave:" + sid), 0u) << ::testing::PrintToString(bob.recorder->events());
    EXPECT_TRUE(bob.recorder->eventsStartingWith("join:").empty()) << ::testing::PrintToString(bob.recorder->events());
    EXPECT_EQ(bob.remoteSids(), std::set<std::string>{sid});
}

}  // namespace
}  // namespace pelorix::sdk
