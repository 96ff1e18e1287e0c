// The end of a call as two hosts hear it through their providers: every host callback is recorded
// with its arguments, and after each leave the session and availability callbacks are counted
// once the process's queues have gone idle, so that a late repeat is caught. A remote participant
// that goes is reported unavailable by its leave and by each dropped track that leaves it with
// neither audio nor video (its leave drops its tracks first), whether it leaves or we do; the host's
// own disconnect() reports the session's end at once and the room reports it again when it has ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "OlvexPelorixCallModule/internal/provider/CallModuleRegistration.h"
#include "OlvexPelorixCallModule/internal/provider/PelorixProvider.h"
#include "Pelorix/Core/Room.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/host/testing/ScriptedHost.h"
#include "support/TwoHostsTest.h"
#include "support/EngineTestSupport.h"
#include "support/Wait.h"

namespace olvex::callmodule {
namespace {

using olvex::core::ScriptedHost;
using platform::dispatch::DispatchQueue;
constexpr double kWait = 20.0;
constexpr double kIdle = 20.0;
constexpr const char* kRoom = "leave";

// The session-end and availability callbacks from call number `from` on, as "name(args)" texts.
std::vector<std::string> endEvents(const ScriptedHost& host, size_t from) {
    std::vector<std::string> out;
    const auto calls = host.recorder()->calls();
    for (size_t i = from; i < calls.size(); ++i) {
        if (calls[i].name == "didSessionDisconnected" || calls[i].name == "didParticipantAvailable") {
            out.push_back(calls[i].text());
        }
    }
    return out;
}

std::vector<std::string> sessionEnds(const ScriptedHost& host, size_t from) {
    std::vector<std::string> out;
    for (const auto& event : endEvents(host, from)) {
        if (event == "didSessionDisconnected()") out.push_back(event);
    }
    return out;
}

// The availability reports about `other` from call number `from` on, checked against the dropped
// streams: each drop that left `other` with neither video nor audio must be followed at once by
// `other` reported unavailable (a fault is added to `faults` otherwise). Answers the reports that
// no drop explains (the joins and the leaves), in order, and counts the drop-explained ones.
std::vector<std::string> joinsAndLeaves(const ScriptedHost& host, size_t from, const std::string& other,
                                        size_t* afterDrops, std::string* faults) {
    const std::string unavailable = "didParticipantAvailable(" + other + ", false)";
    std::vector<std::string> events;
    const auto calls = host.recorder()->calls();
    for (size_t i = from; i < calls.size(); ++i) {
        if (calls[i].name == "didRemoteStreamDropped" ||
            (calls[i].name == "didParticipantAvailable" && calls[i].args[0] == other)) {
            events.push_back(calls[i].text());
        }
    }
    std::vector<std::string> rest;
    *afterDrops = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].rfind("didRemoteStreamDropped(", 0) != 0) {
            rest.push_back(events[i]);
            continue;
        }
        const bool leftNothing = events[i].size() > 15 && events[i].substr(events[i].size() - 15) == ", false, false)";
        if (!leftNothing) continue;
        if (i + 1 < events.size() && events[i + 1] == unavailable) {
            ++*afterDrops;
            ++i;
        } else {
            *faults += events[i] + " is not followed by " + unavailable + "\n";
        }
    }
    return rest;
}

class LeaveEventsE2ETest : public ::pelorix::testing::TwoHostsTest {
protected:

    void join(ScriptedHost& host) {
        const size_t connected = host.recorder()->matching("didSessionConnected").size();
        ASSERT_TRUE(host.initSession(server->url()));
        host.initPublisher("LOW");
        ASSERT_TRUE(host.connect(server->tokens().issue(host.name(), host.name(), kRoom)));
        ASSERT_TRUE(host.recorder()->waitFor("didSessionConnected", {}, kWait, connected + 1)) << callsText(host);
    }
    // Microphone and camera on, both published.
    void publish(ScriptedHost& host) {
        const size_t audio = host.recorder()->matching("didPublisherAudioAvailable", {host.name()}).size();
        host.publishAudio(true);
        host.publishVideo(true);
        ASSERT_TRUE(host.recorder()->waitFor("didPublisherAudioAvailable", {host.name()}, kWait, audio + 1)) << callsText(host);
        ASSERT_TRUE(host.recorder()->waitFor("didPublisherVideoAvailable", {host.name()}, kWait)) << callsText(host);
    }
    // `host` has subscribed `other`'s camera for the `times`-th time.
    void receives(ScriptedHost& host, const std::string& other, size_t times = 1) {
        ASSERT_TRUE(host.recorder()->waitFor("didRemoteVideoAvailable", {other}, kWait, times)) << callsText(host);
    }
    // Both in the call, each publishing and receiving the other's camera.
    void callBetweenBoth() {
        join(*alice);
        join(*bob);
        ASSERT_TRUE(alice->recorder()->waitFor("didParticipantAvailable", {"bob", "true"}, kWait)) << callsText(*alice);
        publish(*alice);
        publish(*bob);
        receives(*alice, "bob");
        receives(*bob, "alice");
    }
    // Nothing left queued anywhere in the process: whatever the leave brought has been reported.
    static void settle() { ASSERT_TRUE(DispatchQueue::waitUntilIdle(kIdle)) << "the queues did not go idle"; }

};

TEST_F(LeaveEventsE2ETest, EachLeaveAndEachDropThatLeavesNothingIsReportedWhetherWeLeaveFirstOrTheOtherDoes) {
    callBetweenBoth();
    const size_t aliceMark = alice->recorder()->count();
    const size_t bobMark = bob->recorder()->count();

    // Alice leaves first: her own end at once, then the room's end; her room drops bob's tracks
    // and lets him go.
    alice->disconnect();
    EXPECT_EQ(alice->recorder()->calls().back().text(), "didSessionDisconnected()");
    ASSERT_TRUE(alice->recorder()->waitFor("didSessionDisconnected", {}, kWait, 2)) << callsText(*alice);
    ASSERT_TRUE(alice->recorder()->waitFor("didParticipantAvailable", {"bob", "false"}, kWait, 2)) << callsText(*alice);
    // Bob stays and sees alice go: her tracks are dropped, then she leaves.
    ASSERT_TRUE(bob->recorder()->waitFor("didParticipantAvailable", {"alice", "false"}, kWait, 2)) << callsText(*bob);
    ASSERT_TRUE(bob->recorder()->waitFor("didRemoteStreamDropped", {}, kWait, 2)) << callsText(*bob);
    settle();
    ASSERT_FALSE(endEvents(*alice, aliceMark).empty());
    EXPECT_EQ(endEvents(*alice, aliceMark).front(), "didSessionDisconnected()");
    EXPECT_EQ(sessionEnds(*alice, aliceMark),
              (std::vector<std::string>{"didSessionDisconnected()", "didSessionDisconnected()"}))
        << callsText(*alice);
    for (auto* host : {alice.get(), bob.get()}) {
        SCOPED_TRACE(host->name());
        const std::string other = host == alice.get() ? "bob" : "alice";
        size_t afterDrops = 0;
        std::string faults;
        // The last of the other's two tracks to go leaves nothing: at least that drop reports, and
        // the leave reports once more.
        EXPECT_EQ(joinsAndLeaves(*host, host == alice.get() ? aliceMark : bobMark, other, &afterDrops, &faults),
                  std::vector<std::string>{"didParticipantAvailable(" + other + ", false)"})
            << callsText(*host);
        EXPECT_GE(afterDrops, 1u) << callsText(*host);
        EXPECT_EQ(faults, "") << callsText(*host);
    }
    const size_t aliceHeard = alice->recorder()->matching("didParticipantAvailable").size();

    // Then bob leaves an empty room: his session's end, and nobody else is reported gone again.
    const size_t bobLeaves = bob->recorder()->count();
    bob->disconnect();
    EXPECT_EQ(bob->recorder()->calls().back().text(), "didSessionDisconnected()");
    ASSERT_TRUE(bob->recorder()->waitFor("didSessionDisconnected", {}, kWait, 2)) << callsText(*bob);
    settle();
    EXPECT_EQ(endEvents(*bob, bobLeaves), (std::vector<std::string>{"didSessionDisconnected()", "didSessionDisconnected()"}))
        << callsText(*bob);
    EXPECT_EQ(alice->recorder()->matching("didParticipantAvailable").size(), aliceHeard) << callsText(*alice);
}

TEST_F(LeaveEventsE2ETest, AParticipantWhoComesBackAndLeavesAgainIsReportedEachTime) {
    callBetweenBoth();
    alice->disconnect();
    ASSERT_TRUE(bob->recorder()->waitFor("didParticipantAvailable", {"alice", "false"}, kWait)) << callsText(*bob);
    settle();

    // Alice's second session: bob sees her join and receives her camera again.
    const size_t aliceMark = alice->recorder()->count();
    join(*alice);
    ASSERT_TRUE(bob->recorder()->waitFor("didParticipantAvailable", {"alice", "true"}, kWait)) << callsText(*bob);
    publish(*alice);
    receives(*bob, "alice", 2);
    receives(*alice, "bob", 2);

    alice->disconnect();
    ASSERT_TRUE(bob->recorder()->waitFor("didParticipantAvailable", {"alice", "false"}, kWait, 4)) << callsText(*bob);
    ASSERT_TRUE(alice->recorder()->waitFor("didParticipantAvailable", {"bob", "false"}, kWait, 2)) << callsText(*alice);
    ASSERT_TRUE(alice->recorder()->waitFor("didSessionDisconnected", {}, kWait, 4)) << callsText(*alice);
    settle();
    // Bob joined after alice the first time, so her first arrival raised no join; each of her leaves
    // is reported, and so is each drop of hers that left her with nothing.
    size_t afterDrops = 0;
    std::string faults;
    EXPECT_EQ(joinsAndLeaves(*bob, 0, "alice", &afterDrops, &faults),
              (std::vector<std::string>{"didParticipantAvailable(alice, false)", "didParticipantAvailable(alice, true)",
                                        "didParticipantAvailable(alice, false)"}))
        << callsText(*bob);
    EXPECT_GE(afterDrops, 2u) << callsText(*bob);
    EXPECT_EQ(faults, "") << callsText(*bob);
    // Alice's second session ends as the first did, bob reported gone once more.
    EXPECT_EQ(sessionEnds(*alice, aliceMark),
              (std::vector<std::string>{"didSessionDisconnected()", "didSessionDisconnected()"}))
        << callsText(*alice);
    EXPECT_EQ(joinsAndLeaves(*alice, aliceMark, "bob", &afterDrops, &faults),
              std::vector<std::string>{"didParticipantAvailable(bob, false)"})
        << callsText(*alice);
    EXPECT_GE(afterDrops, 1u) << callsText(*alice);
    EXPECT_EQ(faults, "") << callsText(*alice);
}

// The host hangs up the moment it has dialled: the connect is ended, the room is left disconnected
// with reason user, the host hears the end and never a connection, and the server keeps nobody.
TEST_F(LeaveEventsE2ETest, ADisconnectRightAfterConnectToSessionEndsThatConnect) {
    auto provider = std::dynamic_pointer_cast<PelorixProvider>(alice->provider());
    ASSERT_NE(provider, nullptr);
    ASSERT_TRUE(alice->initSession(server->url()));
    std::shared_ptr<pelorix::sdk::Room> room = provider->room();
    ASSERT_NE(room, nullptr);
    const std::string token = server->tokens().issue("alice", "alice", kRoom);
    // Both operations in one go on the host thread, as a host that cancels at once would call them.
    const bool started = alice->onHostThread([&] {
        const bool connecting = provider->connectToSession(token);
        provider->disconnect();
        return connecting;
    });
    ASSERT_TRUE(started);
    EXPECT_EQ(alice->recorder()->calls().back().text(), "didSessionDisconnected()");

    ASSERT_TRUE(pelorix::testing::waitUntil(
        [&] {
            const auto reason = room->connectionState().reason();
            return reason && reason->kind() == pelorix::sdk::DisconnectReason::Kind::user;
        },
        kWait))
        << room->connectionState().id();
    settle();
    EXPECT_TRUE(room->connectionState().isDisconnected()) << room->connectionState().id();
    EXPECT_EQ(room->localParticipant(), nullptr);
    EXPECT_TRUE(alice->recorder()->matching("didSessionConnected").empty()) << callsText(*alice);
    // The server sees the socket's end on its own thread.
    EXPECT_TRUE(pelorix::testing::waitUntil(
        [&] {
            const auto sessions = server->sessions();
            return server->rooms().participants(kRoom).empty() &&
                   std::all_of(sessions.begin(), sessions.end(), [](const auto& s) { return s->hasEnded(); });
        },
        kWait))
        << server->rooms().participants(kRoom).size() << " participant(s) left at the server";

    // The next call of the same host goes through.
    join(*alice);
    EXPECT_EQ(server->rooms().participants(kRoom).size(), 1u);
}

}  // namespace
}  // namespace olvex::callmodule
