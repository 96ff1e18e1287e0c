// The room's signalling and engine handlers for participants without a server: join responses,
// participant updates, speakers (both forms), qualities, stream states, permissions, user data to
// the sender, and the participants' and publications' own rules that these reach.
#include <algorithm>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Pelorix/Participant/ParticipantInternals.h"
#include "Pelorix/Core/Engine.h"
#include "Pelorix/Core/Room.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Publications/RemoteTrackPublication.h"
#include "support/EventLog.h"
#include "support/LogCapture.h"
#include "support/RecordingRoomDelegate.h"

namespace pelorix::sdk {
namespace {

using testing::LogCapture;
using testing::RecordingRoomDelegate;

ParticipantInfo info(const std::string& sid, std::vector<std::string> videoSids = {}) {
    ParticipantInfo p;
    p.set_sid(sid);
    p.set_identity(sid + "-identity");
    for (const auto& t : videoSids) {
        auto* track = p.add_tracks();
        track->set_sid(t);
        track->set_type(VIDEO);
        track->set_width(640);
        track->set_height(480);
    }
    return p;
}

SpeakerInfo speaker(const std::string& sid, float level, bool active) {
    SpeakerInfo s;
    s.set_sid(sid);
    s.set_level(level);
    s.set_active(active);
    return s;
}

// Records what one participant's own observers hear.
class ParticipantRecorder final : public ParticipantDelegate {
public:
    void participantDidUpdateSpeaking(Participant&, bool speaking) override { add(speaking ? "speaking" : "silent"); }
    void participantDidReceiveData(RemoteParticipant&, const std::string& data) override { add("data:" + data); }
    std::vector<std::string> events() const { return log.events(); }

private:
    void add(std::string e) { log.record(std::move(e)); }
    pelorix::testing::EventLog<> log;
};

class RoomParticipantEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        room = Room::make(recorder);
        JoinResponse join;
        *join.mutable_participant() = info("PA_me");
        *join.add_other_participants() = info("PA_a", {"TR_a"});
        *join.add_other_participants() = info("PA_b");
        RoomInternals::signalClientDelegate(*room).signalClient(signal(), join);
    }
    void TearDown() override {
        room->cleanUp(std::nullopt, false).wait(10);
        platform::dispatch::DispatchQueue::waitUntilIdle(10);
    }

    SignalClient& signal() { return RoomInternals::signalClient(*room); }
    void setConnected(bool connected) {
        RoomInternals::engine(*room)->state().mutate([&](Engine::State& s) {
            s.connectionState = connected ? ConnectionState::connected() : ConnectionState::connecting();
        });
    }
    std::shared_ptr<RemoteParticipant> remote(const std::string& sid) {
        auto all = room->remoteParticipants();
        return all.count(sid) ? all.at(sid) : nullptr;
    }
    void flushParticipant(Participant& p) { ParticipantInternals::delegates(p).multicastQueue()->sync([] {}); }

    std::shared_ptr<RecordingRoomDelegate> recorder = std::make_shared<RecordingRoomDelegate>();
    std::shared_ptr<Room> room;
};

TEST_F(RoomParticipantEventsTest, JoinResponseBuildsEveryoneSilentlyAndKeepsKnownParticipants) {
    ASSERT_TRUE(recorder->flush(*room));
    EXPECT_TRUE(recorder->events().empty());
    auto a = remote("PA_a");
    ASSERT_TRUE(a && a->getTrackPublication("TR_a"));
    EXPECT_EQ(a->getTrackPublication("TR_a")->dimensions(), Dimensions(640, 480));
    EXPECT_EQ(room->localParticipant()->identity(), "PA_me-identity");

    // The join response repeated within the session, before the engine is connected (one held
    // behind the response gate), keeps the local participant.
    auto oldLocal = room->localParticipant();
    JoinResponse again;
    *again.mutable_participant() = info("PA_me");
    auto renamed = info("PA_a");
    renamed.set_identity("someone-else");
    *again.add_other_participants() = renamed;
    RoomInternals::signalClientDelegate(*room).signalClient(signal(), again);
    EXPECT_EQ(room->localParticipant(), oldLocal);

    // The next session's join response (its connect cleaned up first, which ends the old
    // participant's publishing) replaces the local participant and keeps the known remote one as
    // it was.
    oldLocal->endPublishing();
    RoomInternals::signalClientDelegate(*room).signalClient(signal(), again);
    EXPECT_NE(room->localParticipant(), oldLocal);
    EXPECT_EQ(remote("PA_a"), a);
    EXPECT_EQ(a->identity(), "PA_a-identity");
}

// On the live connection a repeated join response takes the new values but keeps the local
// participant the host holds, with its publications.
TEST_F(RoomParticipantEventsTest, AJoinResponseRepeatedWhileConnectedKeepsTheLocalParticipantAndItsPublications) {
    auto local = room->localParticipant();
    ASSERT_TRUE(local);
    TrackInfo trackInfo;
    trackInfo.set_sid("TR_mine");
    trackInfo.set_type(AUDIO);
    local->addTrack(LocalTrackPublication::make(trackInfo, nullptr, local));
    setConnected(true);

    JoinResponse again;
    again.mutable_room()->set_name("renamed room");
    again.set_server_version("9.9.9");
    auto me = info("PA_me");
    me.set_name("New Name");
    me.set_metadata("new metadata");
    *again.mutable_participant() = me;
    *again.add_other_participants() = info("PA_c");
    RoomInternals::signalClientDelegate(*room).signalClient(signal(), again);

    EXPECT_EQ(room->localParticipant(), local);
    EXPECT_EQ(local->tracks().count("TR_mine"), 1u);
    EXPECT_EQ(local->name(), "New Name");
    EXPECT_EQ(local->metadata(), "new metadata");
    EXPECT_EQ(room->name(), "renamed room");
    EXPECT_EQ(room->serverVersion(), "9.9.9");
    EXPECT_TRUE(remote("PA_c"));

    // A response that names another sid on the live connection changes nothing about who we are.
    LogCapture logs(LogLevel::warning);
    *again.mutable_participant() = info("PA_other");
    RoomInternals::signalClientDelegate(*room).signalClient(signal(), again);
    EXPECT_EQ(room->localParticipant(), local);
    EXPECT_EQ(local->tracks().count("TR_mine"), 1u);
    EXPECT_TRUE(logs.contains("join response names local participant PA_other"));
}

TEST_F(RoomParticipantEventsTest, UpdatesJoinOnlyWhileConnectedAndLeaveWithEvents) {
    auto update = [&](std::vector<ParticipantInfo> infos) { RoomInternals::signalClientDelegate(*room).signalClient(signal(), infos); };
    update({info("PA_quiet")});
    setConnected(true);
    update({info("PA_x"), info("PA_y", {"TR_y"}), info("PA_me")});
    auto gone = info("PA_a");
    gone.set_state(ParticipantInfo::DISCONNECTED);
    auto never = info("PA_never");
    never.set_state(ParticipantInfo::DISCONNECTED);
    update({gone, never});
    ASSERT_TRUE(recorder->waitFor("leave:PA_a"));
    ASSERT_TRUE(recorder->waitFor("leave:PA_never"));
    ASSERT_TRUE(recorder->flush(*room));
    EXPECT_EQ(recorder->eventsStartingWith("join:"), (std::vector<std::string>{"join:PA_x", "join:PA_y"}));
    EXPECT_EQ(recorder->count("published:PA_y/TR_y"), 1u);
    EXPECT_EQ(recorder->count("unpublished:PA_a/TR_a"), 1u);
    EXPECT_EQ(room->remoteParticipants().count("PA_me"), 0u);
    EXPECT_EQ(room->remoteParticipants().count("PA_never"), 0u);
    EXPECT_NE(remote("PA_quiet"), nullptr);
}

// A session replaced by a new one of its identity while the room connects: the host, told of
// nobody yet, hears neither the old session leave nor the new one join, and finds the new one in
// the room once connected. Departures after that are heard as before.
TEST_F(RoomParticipantEventsTest, ASessionReplacedWhileConnectingLeavesUnheardAndItsSuccessorIsInTheRoom) {
    auto update = [&](std::vector<ParticipantInfo> infos) { RoomInternals::signalClientDelegate(*room).signalClient(signal(), infos); };
    auto departed = [](ParticipantInfo p) {
        p.set_state(ParticipantInfo::DISCONNECTED);
        return p;
    };
    auto successor = info("PA_a2", {"TR_a2"});
    successor.set_identity("PA_a-identity");
    update({departed(info("PA_a", {"TR_a"})), successor});
    update({departed(info("PA_never"))});
    EXPECT_EQ(remote("PA_a"), nullptr);
    // The departures' clean-ups run out before the room connects.
    ASSERT_TRUE(platform::dispatch::DispatchQueue::waitUntilIdle(10));
    setConnected(true);

    ASSERT_TRUE(recorder->flush(*room));
    EXPECT_TRUE(recorder->eventsStartingWith("leave:").empty());
    EXPECT_TRUE(recorder->eventsStartingWith("unpublished:").empty());
    EXPECT_TRUE(recorder->eventsStartingWith("join:").empty());
    auto a2 = remote("PA_a2");
    ASSERT_NE(a2, nullptr);
    EXPECT_EQ(a2->identity(), "PA_a-identity");
    EXPECT_EQ(remote("PA_never"), nullptr);

    // Connected: the successor's departure, and one of a participant the room had not known, are
    // heard with their events.
    update({departed(successor), departed(info("PA_b"))});
    ASSERT_TRUE(recorder->waitFor("leave:PA_a2"));
    ASSERT_TRUE(recorder->waitFor("leave:PA_b"));
    ASSERT_TRUE(recorder->flush(*room));
    EXPECT_EQ(recorder->count("unpublished:PA_a2/TR_a2"), 1u);
    // Each leaves once; the two participants' clean-ups are not ordered with each other.
    auto leaves = recorder->eventsStartingWith("leave:");
    std::sort(leaves.begin(), leaves.end());
    EXPECT_EQ(leaves, (std::vector<std::string>{"leave:PA_a2", "leave:PA_b"}));
}

TEST_F(RoomParticipantEventsTest, SignallingSpeakersChangeTheListAndTheDataChannelFormIsTheWholeSet) {
    setConnected(true);
    auto participantRecorder = std::make_shared<ParticipantRecorder>();
    remote("PA_a")->add(participantRecorder);
    auto& signalEvents = RoomInternals::signalClientDelegate(*room);
    signalEvents.signalClient(signal(), std::vector<SpeakerInfo>{speaker("PA_a", 0.8f, true), speaker("PA_b", 0.2f, true),
                                                                 speaker("PA_nobody", 0.9f, true)});
    ASSERT_TRUE(recorder->waitFor("speakers:PA_b,PA_a"));  // quietest first
    signalEvents.signalClient(signal(), std::vector<SpeakerInfo>{speaker("PA_b", 0.1f, false)});
    ASSERT_TRUE(recorder->waitFor("speakers:PA_a"));
    EXPECT_FLOAT_EQ(remote("PA_a")->audioLevel(), 0.8f);

    RoomInternals::engineDelegate(*room).engineDidUpdateSpeakers(*RoomInternals::engine(*room),
                                                                 {speaker("PA_me", 0.5f, false)});
    ASSERT_TRUE(recorder->waitFor("speakers:PA_me"));
    EXPECT_TRUE(room->localParticipant()->isSpeaking());
    EXPECT_FALSE(remote("PA_a")->isSpeaking());
    EXPECT_EQ(remote("PA_a")->audioLevel(), 0.0f);
    ASSERT_EQ(room->activeSpeakers().size(), 1u);  // the data form leaves the list alone
    flushParticipant(*remote("PA_a"));
    // Two changes, two events; each reads the flag when it is delivered, so when the second change
    // comes before the first event is delivered, both say "silent".
    auto events = participantRecorder->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events.back(), "silent");
}

TEST_F(RoomParticipantEventsTest, QualitiesAndStreamStatesMapByName) {
    struct Case {
        int wire;
        std::string event;
    };
    const Case qualities[] = {{pelorix::EXCELLENT, "quality:PA_a:3"}, {pelorix::POOR, "quality:PA_a:1"},
                              {42, "quality:PA_a:0"}};
    for (const auto& c : qualities) {
        ConnectionQualityInfo q;
        q.set_participant_sid("PA_a");
        q.set_quality(static_cast<pelorix::ConnectionQuality>(c.wire));
        RoomInternals::signalClientDelegate(*room).signalClient(signal(), std::vector<ConnectionQualityInfo>{q});
        EXPECT_TRUE(recorder->waitFor(c.event)) << c.wire;
    }
    const Case streams[] = {{pelorix::ACTIVE, "streamState:PA_a/TR_a:active"},
                            {pelorix::PAUSED, "streamState:PA_a/TR_a:paused"}};
    for (const auto& c : streams) {
        StreamStateInfo s;
        s.set_participant_sid("PA_a");
        s.set_track_sid("TR_a");
        s.set_state(static_cast<pelorix::StreamState>(c.wire));
        RoomInternals::signalClientDelegate(*room).signalClient(signal(), std::vector<StreamStateInfo>{s});
        EXPECT_TRUE(recorder->waitFor(c.event)) << c.wire;
    }
    // The same state again, and a number outside the schema (paused), raise nothing more.
    StreamStateInfo odd;
    odd.set_participant_sid("PA_a");
    odd.set_track_sid("TR_a");
    odd.set_state(static_cast<pelorix::StreamState>(7));
    RoomInternals::signalClientDelegate(*room).signalClient(signal(), std::vector<StreamStateInfo>{odd});
    ASSERT_TRUE(recorder->flush(*room));
    EXPECT_EQ(recorder->eventsStartingWith("streamState:").size(), 2u);
}

TEST_F(RoomParticipantEventsTest, PermissionUpdatesAndUnpublishesOfUnknownTracks) {
    LogCapture logs(LogLevel::warning);
    SubscriptionPermissionUpdate update;
    update.set_participant_sid("PA_a");
    update.set_track_sid("TR_a");
    update.set_allowed(false);
    EXPECT_TRUE(RoomInternals::signalClientDelegate(*room).signalClient(signal(), update));
    EXPECT_TRUE(RoomInternals::signalClientDelegate(*room).signalClient(signal(), update));
    ASSERT_TRUE(recorder->flush(*room));
    EXPECT_EQ(recorder->count("canSubscribe:PA_a/TR_a:false"), 1u);
    EXPECT_EQ(remote("PA_a")->getTrackPublication("TR_a")->subscriptionState(), SubscriptionState::notAllowed);

    TrackUnpublishedResponse unpublished;
    unpublished.set_track_sid("TR_nowhere");
    EXPECT_TRUE(RoomInternals::signalClientDelegate(*room).signalClient(signal(), unpublished));
    EXPECT_TRUE(logs.contains("track publication not found"));
    EXPECT_TRUE(
        RoomInternals::signalClientDelegate(*room).signalClientDidUpdateRemoteMute(signal(), "TR_nowhere", true));
}

TEST_F(RoomParticipantEventsTest, UserDataReachesTheSenderAndTheLogShowsOnlyItsLength) {
    LogCapture logs(LogLevel::debug);
    setConnected(true);
    auto participantRecorder = std::make_shared<ParticipantRecorder>();
    remote("PA_a")->add(participantRecorder);
    UserPacket packet;
    packet.set_participant_sid("PA_a");
    packet.set_payload("secret words");
    RoomInternals::engineDelegate(*room).engineDidReceive(*RoomInternals::engine(*room), packet);
    ASSERT_TRUE(recorder->waitFor("data:participant:secret words"));
    flushParticipant(*remote("PA_a"));
    EXPECT_EQ(participantRecorder->events(), (std::vector<std::string>{"data:secret words"}));
    EXPECT_TRUE(logs.contains("room.didReceive data: 12 bytes"));
    EXPECT_TRUE(logs.contains("participant.didReceive data: 12 bytes"));
    EXPECT_FALSE(logs.contains("secret words"));
}

}  // namespace
}  // namespace pelorix::sdk
