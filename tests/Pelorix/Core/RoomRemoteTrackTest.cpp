// The room's handling of remote media tracks without a server: stream-id parsing, the attach retries
// on the main queue (manual clock), their end at the room's clean-up, tracks that come after their
// participant left (held until it is listed again), the leave of a participant known only from its
// track, removal and statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "Pelorix/Core/Engine.h"
#include "Pelorix/Core/Room.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Extensions/WebRTCFactory.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/RemoteTrackPublication.h"
#include "platform/dispatch/Clock.h"
#include "platform/webrtc/RTCPeerConnectionFactory.h"
#include "support/LogCapture.h"
#include "support/RecordingRoomDelegate.h"

namespace pelorix::sdk {
namespace {

using testing::LogCapture;
using testing::RecordingRoomDelegate;

ParticipantInfo withVideo(const std::string& participantSid, const std::string& trackSid) {
    ParticipantInfo info;
    info.set_sid(participantSid);
    info.set_identity(participantSid + "-identity");
    auto* track = info.add_tracks();
    track->set_sid(trackSid);
    track->set_type(VIDEO);
    return info;
}

ParticipantInfo departureOf(const std::string& sid) {
    ParticipantInfo info;
    info.set_sid(sid);
    info.set_identity(sid + "-identity");
    info.set_name(sid + "-name");
    info.set_state(ParticipantInfo::DISCONNECTED);
    return info;
}

// Also records who each leave names, as the host reads it when it hears of the leave:
// "leftAs:<sid>:<identity>:<name>".
class NamingRecorder : public RecordingRoomDelegate {
public:
    void roomParticipantDidLeave(Room& room, const std::shared_ptr<RemoteParticipant>& p) override {
        RecordingRoomDelegate::roomParticipantDidLeave(room, p);
        record("leftAs:" + p->sid() + ":" + p->identity() + ":" + p->name());
    }
};

class RoomRemoteTrackTest : public ::testing::Test {
protected:
    void SetUp() override {
        room = Room::make(recorder);
        mediaTrack = WebRTCFactory::createVideoTrack(WebRTCFactory::createVideoSource(false));
        RoomInternals::engine(*room)->state().mutate([](Engine::State& s) { s.connectionState = ConnectionState::connected(); });
    }
    void TearDown() override {
        room->cleanUp(std::nullopt, false).wait(10);
        platform::dispatch::DispatchQueue::waitUntilIdle(10);
    }

    void addTrack(const std::string& streamId) {
        auto stream = WebRTCFactory::peerConnectionFactory().mediaStream(streamId);
        RoomInternals::engineDelegate(*room).engineDidAddTrack(*RoomInternals::engine(*room), mediaTrack, {stream});
    }
    // A participant update with this one entry, as the signalling client delivers it.
    void update(const ParticipantInfo& info) {
        RoomInternals::signalClientDelegate(*room).signalClient(RoomInternals::signalClient(*room),
                                                                std::vector<ParticipantInfo>{info});
    }
    // Moves the clock on by `seconds` and lets the main queue and the room's observers catch up.
    void advance(double seconds) {
        clock.advance(seconds);
        platform::dispatch::DispatchQueue::main()->sync([] {});
        platform::dispatch::DispatchQueue::waitUntilIdle(10);
        ASSERT_TRUE(recorder->flush(*room));
    }
    std::shared_ptr<RemoteParticipant> remote(const std::string& sid) {
        auto all = room->remoteParticipants();
        return all.count(sid) ? all.at(sid) : nullptr;
    }

    platform::dispatch::ScopedManualClock clock;
    std::shared_ptr<RecordingRoomDelegate> recorder = std::make_shared<NamingRecorder>();
    std::shared_ptr<Room> room;
    std::shared_ptr<platform::webrtc::RTCMediaStreamTrack> mediaTrack;
};

TEST_F(RoomRemoteTrackTest, ATrackBeforeItsPublicationIsAttachedByALaterRetry) {
    addTrack("PA_early|TR_early");
    advance(0);
    // The participant is made silently, and the first attempt fails.
    ASSERT_NE(remote("PA_early"), nullptr);
    EXPECT_EQ(remote("PA_early")->identity(), "");
    EXPECT_EQ(recorder->count("failedToSubscribe:PA_early/TR_early"), 1u);
    advance(0.2);
    EXPECT_EQ(recorder->count("failedToSubscribe:PA_early/TR_early"), 2u);

    // The update that announces the publication applies to that participant, without a join.
    RoomInternals::signalClientDelegate(*room).signalClient(RoomInternals::signalClient(*room),
                                                            std::vector<ParticipantInfo>{withVideo("PA_early", "TR_early")});
    EXPECT_EQ(remote("PA_early")->identity(), "PA_early-identity");
    advance(0.2);
    ASSERT_TRUE(recorder->waitFor("subscribed:PA_early/TR_early"));
    EXPECT_TRUE(remote("PA_early")->getTrackPublication("TR_early")->subscribed());
    advance(3);
    EXPECT_EQ(recorder->count("failedToSubscribe:PA_early/TR_early"), 2u);
    EXPECT_TRUE(recorder->eventsStartingWith("join:").empty());
    EXPECT_EQ(recorder->count("published:PA_early/TR_early"), 1u);
}

TEST_F(RoomRemoteTrackTest, ATrackOfAnUnknownParticipantIsTriedElevenTimesAndNoRetryOutlivesTheCleanUp) {
    addTrack("PA_ghost|TR_ghost");
    for (int i = 0; i < 15; ++i) advance(0.2);
    EXPECT_EQ(recorder->count("failedToSubscribe:PA_ghost/TR_ghost"), 11u);
    EXPECT_TRUE(recorder->eventsStartingWith("join:").empty());

    // A second track; the room cleans up after its first attempt: no retry runs afterwards.
    addTrack("PA_gone|TR_gone");
    advance(0);
    EXPECT_EQ(recorder->count("failedToSubscribe:PA_gone/TR_gone"), 1u);
    room->cleanUp(std::nullopt, false).wait(10);
    for (int i = 0; i < 15; ++i) advance(0.2);
    EXPECT_EQ(recorder->count("failedToSubscribe:PA_gone/TR_gone"), 1u);
}

TEST_F(RoomRemoteTrackTest, ATrackArrivingAfterItsParticipantLeftBringsNoOneBackUntilTheServerListsItAgain) {
    auto departure = [](const std::string& sid) {
        ParticipantInfo info;
        info.set_sid(sid);
        info.set_identity(sid + "-identity");
        info.set_state(ParticipantInfo::DISCONNECTED);
        return info;
    };
    // One that the room knew, and one whose departure is the first the room hears of it.
    update(withVideo("PA_known", "TR_known"));
    update(departure("PA_known"));
    update(departure("PA_unknown"));
    advance(0);
    auto leaves = [&] {
        auto events = recorder->eventsStartingWith("leave:");
        std::sort(events.begin(), events.end());
        return events;
    };
    ASSERT_EQ(leaves(), (std::vector<std::string>{"leave:PA_known", "leave:PA_unknown"}));

    // Their tracks come late, as an offer sent before the departures would bring them: nobody is
    // made for them, nothing is tried, nobody is heard leaving, not even at the room's clean-up.
    for (const auto& sid : {"PA_known", "PA_unknown"}) addTrack(std::string(sid) + "|TR_late");
    for (int i = 0; i < 15; ++i) advance(0.2);
    EXPECT_TRUE(room->remoteParticipants().empty());
    EXPECT_TRUE(recorder->eventsStartingWith("failedToSubscribe:").empty());
    EXPECT_TRUE(recorder->eventsStartingWith("subscribed:").empty());
    room->cleanUp(std::nullopt, false).wait(10);
    advance(0);
    EXPECT_EQ(leaves(), (std::vector<std::string>{"leave:PA_known", "leave:PA_unknown"}));

    // The clean-up forgot them: in a new session a track before its participant's update makes the
    // participant again.
    addTrack("PA_unknown|TR_early");
    advance(0);
    ASSERT_NE(remote("PA_unknown"), nullptr);
    EXPECT_EQ(remote("PA_unknown")->identity(), "");
}

TEST_F(RoomRemoteTrackTest, AParticipantThatLeftAndIsListedAgainTakesItsTracksAsBefore) {
    update(withVideo("PA_back", "TR_before"));
    ParticipantInfo gone = withVideo("PA_back", "TR_before");
    gone.set_state(ParticipantInfo::DISCONNECTED);
    update(gone);
    advance(0);
    ASSERT_EQ(remote("PA_back"), nullptr);

    // The server lists it again, as a participant that resumed: its track is attached, and a track
    // that comes before the update that announces it is attached by a retry, as for anyone.
    update(withVideo("PA_back", "TR_before"));
    ASSERT_NE(remote("PA_back"), nullptr);
    EXPECT_EQ(remote("PA_back")->identity(), "PA_back-identity");
    addTrack("PA_back|TR_before");
    ASSERT_TRUE(recorder->waitFor("subscribed:PA_back/TR_before"));
    auto other = WebRTCFactory::createVideoTrack(WebRTCFactory::createVideoSource(false));
    auto stream = WebRTCFactory::peerConnectionFactory().mediaStream("PA_back|TR_after");
    RoomInternals::engineDelegate(*room).engineDidAddTrack(*RoomInternals::engine(*room), other, {stream});
    advance(0);
    EXPECT_EQ(recorder->count("failedToSubscribe:PA_back/TR_after"), 1u);
    ParticipantInfo both = withVideo("PA_back", "TR_before");
    *both.add_tracks() = withVideo("PA_back", "TR_after").tracks(0);
    update(both);
    advance(0.2);
    EXPECT_TRUE(recorder->waitFor("subscribed:PA_back/TR_after"));
}

// Whether the room knew the departing participant from the server's list or only from its track, its
// leave names it as its departure does.
enum class KnownFrom { itsTrack, theServersList };

class RoomRemoteTrackLeaveTest : public RoomRemoteTrackTest, public ::testing::WithParamInterface<KnownFrom> {};

TEST_P(RoomRemoteTrackLeaveTest, TheLeaveCarriesTheIdentityOfTheDeparture) {
    if (GetParam() == KnownFrom::theServersList) {
        auto listed = withVideo("PA_x", "TR_x");
        listed.set_name("PA_x-name");
        update(listed);
    }
    addTrack("PA_x|TR_x");
    advance(0);
    ASSERT_NE(remote("PA_x"), nullptr);

    update(departureOf("PA_x"));
    advance(0);
    EXPECT_EQ(remote("PA_x"), nullptr);
    EXPECT_EQ(recorder->eventsStartingWith("leftAs:"), (std::vector<std::string>{"leftAs:PA_x:PA_x-identity:PA_x-name"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, RoomRemoteTrackLeaveTest, ::testing::Values(KnownFrom::itsTrack, KnownFrom::theServersList),
                         [](const auto& info) { return info.param == KnownFrom::itsTrack ? "ItsTrack" : "TheServersList"; });

// A track that arrives for a participant after its departure is held: attached once the server lists
// the participant again, never once its record is gone.
enum class ThenWhat {
    listedAgain,             // in an update: the track is attached
    listedInAJoinResponse,   // in a later join response of the same session: attached too
    trackRemovedFirst,       // the track goes before the listing: nothing is attached
    cleanUpFirst,            // the room cleans up before the listing: nothing is attached
    heldPastTheBound,        // more tracks came for departed sids than the room holds: the oldest is dropped
};

class RoomHeldTrackTest : public RoomRemoteTrackTest, public ::testing::WithParamInterface<ThenWhat> {};

TEST_P(RoomHeldTrackTest, ATrackOfADepartedParticipantWaitsForItToBeListedAgain) {
    const ThenWhat c = GetParam();
    update(withVideo("PA_back", "TR_cam"));
    update(departureOf("PA_back"));
    advance(0);
    ASSERT_EQ(remote("PA_back"), nullptr);

    auto late = WebRTCFactory::createVideoTrack(WebRTCFactory::createVideoSource(false));
    auto stream = WebRTCFactory::peerConnectionFactory().mediaStream("PA_back|TR_cam");
    RoomInternals::engineDelegate(*room).engineDidAddTrack(*RoomInternals::engine(*room), late, {stream});
    if (c == ThenWhat::heldPastTheBound) {
        // Tracks of other departed participants fill the room's store of held tracks.
        for (size_t i = 0; i < Room::State::maxHeldTracks; ++i) {
            const std::string sid = "PA_other" + std::to_string(i);
            update(withVideo(sid, "TR_other"));
            update(departureOf(sid));
            addTrack(sid + "|TR_other");
        }
    }
    for (int i = 0; i < 15; ++i) advance(0.2);
    // Held, not tried: nobody is made for it.
    EXPECT_EQ(remote("PA_back"), nullptr);
    EXPECT_TRUE(recorder->eventsStartingWith("failedToSubscribe:").empty());

    if (c == ThenWhat::trackRemovedFirst) {
        RoomInternals::engineDelegate(*room).engineDidRemoveTrack(*RoomInternals::engine(*room), late);
    }
    if (c == ThenWhat::cleanUpFirst) {
        room->cleanUp(std::nullopt, false).wait(10);
        RoomInternals::engine(*room)->state().mutate([](Engine::State& s) { s.connectionState = ConnectionState::connected(); });
    }
    if (c == ThenWhat::listedInAJoinResponse) {
        JoinResponse join;
        join.mutable_room()->set_sid("RM_1");
        *join.add_other_participants() = withVideo("PA_back", "TR_cam");
        RoomInternals::signalClientDelegate(*room).signalClient(RoomInternals::signalClient(*room), join);
    } else {
        update(withVideo("PA_back", "TR_cam"));
    }
    advance(0);
    ASSERT_NE(remote("PA_back"), nullptr);
    const bool attached = c == ThenWhat::listedAgain || c == ThenWhat::listedInAJoinResponse;
    if (attached) {
        ASSERT_TRUE(recorder->waitFor("subscribed:PA_back/TR_cam"));
        EXPECT_NE(remote("PA_back")->getTrackPublication("TR_cam")->track(), nullptr);
    } else {
        for (int i = 0; i < 15; ++i) advance(0.2);
        EXPECT_EQ(recorder->count("subscribed:PA_back/TR_cam"), 0u);
    }
    EXPECT_TRUE(recorder->eventsStartingWith("failedToSubscribe:").empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RoomHeldTrackTest,
                         ::testing::Values(ThenWhat::listedAgain, ThenWhat::listedInAJoinResponse,
                                           ThenWhat::trackRemovedFirst, ThenWhat::cleanUpFirst,
                                           ThenWhat::heldPastTheBound),
                         [](const auto& info) {
                             switch (info.param) {
                                 case ThenWhat::listedAgain: return "ListedAgain";
                                 case ThenWhat::listedInAJoinResponse: return "ListedInAJoinResponse";
                                 case ThenWhat::trackRemovedFirst: return "TrackRemovedFirst";
                                 case ThenWhat::cleanUpFirst: return "CleanUpFirst";
                                 case ThenWhat::heldPastTheBound: return "HeldPastTheBound";
                             }
                             return "";
                         });

TEST_F(RoomRemoteTrackTest, AStreamIdWithoutSeparatorUsesTheMediaTracksIdAndItsRemovalDetachesIt) {
    LogCapture logs(LogLevel::warning);
    RoomInternals::engineDelegate(*room).engineDidAddTrack(*RoomInternals::engine(*room), mediaTrack, {});
    EXPECT_TRUE(logs.contains("Received onTrack with no streams!"));
    EXPECT_TRUE(room->remoteParticipants().empty());

    RoomInternals::signalClientDelegate(*room).signalClient(RoomInternals::signalClient(*room),
                       std::vector<ParticipantInfo>{withVideo("PA_whole", mediaTrack->trackId())});
    addTrack("PA_whole");
    std::string pub = "PA_whole/" + mediaTrack->trackId();
    ASSERT_TRUE(recorder->waitFor("subscribed:" + pub));

    auto other = WebRTCFactory::createVideoTrack(WebRTCFactory::createVideoSource(false));
    RoomInternals::engineDelegate(*room).engineDidRemoveTrack(*RoomInternals::engine(*room), other);  // matches nothing
    advance(0);
    EXPECT_EQ(recorder->count("unsubscribed:" + pub), 0u);
    RoomInternals::engineDelegate(*room).engineDidRemoveTrack(*RoomInternals::engine(*room), mediaTrack);
    ASSERT_TRUE(recorder->waitFor("unsubscribed:" + pub));
    EXPECT_EQ(remote("PA_whole")->getTrackPublication(mediaTrack->trackId())->track(), nullptr);
}

}  // namespace
}  // namespace pelorix::sdk
