// The end of a call as two hosts hear it through their providers: every host callback is recorded
// with its arguments, and after each leave the session and availability callbacks are counted once
// each host has handled everything the leave sent it, so that a late repeat is caught. A remote
// participant that goes is reported unavailable by its leave and by each dropped track that leaves
// it with neither audio nor video (its leave drops its tracks first), whether it leaves or we do;
// the host's own disconnect() reports the session's end at once and the room reports it again when
// it has ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "OlvexPelorixCallModule/internal/provider/CallModuleRegistration.h"
#include "OlvexPelorixCallModule/internal/provider/PelorixProvider.h"
#include "Pelorix/Core/Room.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Core/Transport.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/host/testing/ScriptedHost.h"
#include "support/EngineTestSupport.h"
#include "support/RecordingRoomDelegate.h"
#include "support/TwoHostsTest.h"
#include "support/Wait.h"

namespace olvex::callmodule {
namespace {

using olvex::core::ScriptedHost;
using pelorix::sdk::Room;
using pelorix::sdk::RoomInternals;
using pelorix::testing::RecordingRoomDelegate;
using pelorix::testing::waitUntil;
using platform::dispatch::DispatchQueue;
constexpr double kWait = 20.0;
constexpr const char* kRoom = "leave";

// Whether a description sends media of a stream of the participant `sid` (stream ids are
// "<participant sid>|<track sid>"): some media section of it that is neither inactive nor
// receive-only. A section whose track the sender removed keeps its stream id, made inactive.
bool sendsStreamOf(const std::string& sdp, const std::string& sid) {
    std::istringstream lines(sdp);
    bool inMedia = false, ofSid = false, sending = true, found = false;
    auto endSection = [&] { found = found || (inMedia && ofSid && sending); };
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("m=", 0) == 0) {
            endSection();
            inMedia = true;
            ofSid = false;
            sending = true;
        } else if (line.rfind("a=msid:" + sid + "|", 0) == 0) {
            ofSid = true;
        } else if (line == "a=inactive" || line == "a=recvonly") {
            sending = false;
        }
    }
    endSection();
    return found;
}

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
    // A host's current room, kept past the host's disconnect (its provider lets go of it), with an
    // observer of the test's own beside the host's provider.
    struct Session {
        std::shared_ptr<Room> room;
        std::shared_ptr<RecordingRoomDelegate> events = std::make_shared<RecordingRoomDelegate>();
        std::string sid;  // the local participant's
    };

    void join(ScriptedHost& host) {
        const size_t connected = host.recorder()->matching("didSessionConnected").size();
        ASSERT_TRUE(host.initSession(server->url()));
        Session session;
        session.room = std::dynamic_pointer_cast<PelorixProvider>(host.provider())->room();
        ASSERT_NE(session.room, nullptr);
        session.room->add(session.events);
        host.initPublisher("LOW");
        ASSERT_TRUE(host.connect(server->tokens().issue(host.name(), host.name(), kRoom)));
        ASSERT_TRUE(host.recorder()->waitFor("didSessionConnected", {}, kWait, connected + 1)) << callsText(host);
        auto local = session.room->localParticipant();
        ASSERT_NE(local, nullptr);
        session.sid = local->sid();
        sessions[&host] = std::move(session);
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

    // The waits below replace a wait for every queue of the process to go idle, which a machine too
    // busy for the video never reaches while the one who stays still publishes.

    // `host` has left, and has handled all its leave brought: its room's clean-up has run to its end
    // (it drops the participants, after their clean-ups have raised their events, and then resets
    // the room, which then holds no participant), and every event the room raised has reached the
    // host's provider (the room's observers have run out, after the engine's and the signalling
    // client's, whose handlers raise the room's events).
    void hasLeft(const ScriptedHost& host) {
        const Session& session = sessions.at(&host);
        ASSERT_TRUE(waitUntil(
            [&] {
                return session.room->connectionState().isDisconnected() && !session.room->localParticipant() &&
                       session.room->remoteParticipants().empty();
            },
            kWait))
            << host.name() << "'s room was not cleaned up";
        ASSERT_TRUE(session.events->flush(*session.room));
    }
    // `host`, who stays, has handled all that `other`'s leave brought it. The server told it twice:
    // - a participant update: the room dropped the participant, whose clean-up raised its events,
    //   the leave last (heard by the test's observer, so also by the provider, which comes first);
    // - a new offer for the subscriber connection that sends none of the participant's tracks: once
    //   that connection has applied it and answered, the removals it reported have passed from the
    //   connection's observers through the engine's to the room's, and have reached the provider.
    void sawLeave(const ScriptedHost& host, const ScriptedHost& other, const std::string& otherSid) {
        const Session& session = sessions.at(&host);
        ASSERT_TRUE(session.events->waitFor("leave:" + otherSid, kWait)) << host.name() << " never saw " << other.name() << " leave";
        auto subscriber = RoomInternals::engine(*session.room)->subscriber();
        ASSERT_NE(subscriber, nullptr);
        ASSERT_TRUE(waitUntil(
            [&] {
                if (subscriber->signalingState() != platform::webrtc::RTCSignalingState::stable) return false;
                const auto offer = subscriber->remoteDescription();
                return offer && !sendsStreamOf(offer->sdp, otherSid);
            },
            kWait))
            << host.name() << " is still sent " << other.name() << "'s tracks";
        subscriber->multicastQueue()->sync([] {});
        ASSERT_TRUE(session.events->flush(*session.room));
    }
    const std::string& sidOf(const ScriptedHost& host) const { return sessions.at(&host).sid; }

    void TearDown() override {
        sessions.clear();
        TwoHostsTest::TearDown();
    }

    std::map<const ScriptedHost*, Session> sessions;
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
    hasLeft(*alice);
    sawLeave(*bob, *alice, sidOf(*alice));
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
    // Alice's room has ended above: only bob's leave can still bring anything.
    hasLeft(*bob);
    EXPECT_EQ(endEvents(*bob, bobLeaves), (std::vector<std::string>{"didSessionDisconnected()", "didSessionDisconnected()"}))
        << callsText(*bob);
    EXPECT_EQ(alice->recorder()->matching("didParticipantAvailable").size(), aliceHeard) << callsText(*alice);
}

TEST_F(LeaveEventsE2ETest, AParticipantWhoComesBackAndLeavesAgainIsReportedEachTime) {
    callBetweenBoth();
    const std::string firstSid = sidOf(*alice);
    alice->disconnect();
    ASSERT_TRUE(bob->recorder()->waitFor("didParticipantAvailable", {"alice", "false"}, kWait)) << callsText(*bob);
    hasLeft(*alice);
    sawLeave(*bob, *alice, firstSid);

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
    hasLeft(*alice);
    sawLeave(*bob, *alice, sidOf(*alice));
    // Bob joined after alice the first time, so her first arrival raised no join: his connect
    // reported her; each of her leaves is reported, and so is each drop of hers that left her with
    // nothing.
    size_t afterDrops = 0;
    std::string faults;
    EXPECT_EQ(joinsAndLeaves(*bob, 0, "alice", &afterDrops, &faults),
              (std::vector<std::string>{"didParticipantAvailable(alice, true)", "didParticipantAvailable(alice, false)",
                                        "didParticipantAvailable(alice, true)", "didParticipantAvailable(alice, false)"}))
        << callsText(*bob);
    EXPECT_GE(afterDrops, 2u) << callsText(*bob);
    EXPECT_EQ(faults, "") << callsText(*bob);
    // Alice's second session: her host last heard of bob as gone (the first session's end), so the
    // connect reports him present again; the session ends as the first did, bob reported gone once
    // more.
    EXPECT_EQ(sessionEnds(*alice, aliceMark),
              (std::vector<std::string>{"didSessionDisconnected()", "didSessionDisconnected()"}))
        << callsText(*alice);
    EXPECT_EQ(joinsAndLeaves(*alice, aliceMark, "bob", &afterDrops, &faults),
              (std::vector<std::string>{"didParticipantAvailable(bob, true)", "didParticipantAvailable(bob, false)"}))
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
    // No media flows in this test (alice never publishes and nobody else is in the room), so every
    // queue of the process goes idle once the ended connect and its clean-up have run out; only
    // then is it certain that no late step of that connect reports a connection.
    ASSERT_TRUE(DispatchQueue::waitUntilIdle(kWait)) << "the queues did not go idle";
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
