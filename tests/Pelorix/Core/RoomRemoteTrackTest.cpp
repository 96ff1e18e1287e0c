// The room's handling of remote media tracks without a server: stream-id parsing, the attach retries
// on the main queue (manual clock), their end at the room's clean-up, removal and statistics.
#include <gtest/gtest.h>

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
    std::shared_ptr<RecordingRoomDelegate> recorder = std::make_shared<RecordingRoomDelegate>();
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
