// A publish that the room's leave overtakes: the user disconnects at the very moment the server
// has accepted the track (its track_published is queued on the server's I/O thread and goes out only
// after the disconnect has begun, so the leave always comes first). The publish must fail, file no
// publication, and leave no capture running once the room has cleaned up. Also: a publish on a
// room already left, and one whose registration the room's clean-up meets half-way.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/ParticipantInternals.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Track/Local/LocalAudioTrack.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "Pelorix/Types/Errors.h"
#include "devserver/DevServer.h"
#include "support/EngineTestSupport.h"
#include "support/LogCapture.h"
#include "support/RecordingRoomDelegate.h"
#include "support/DevServerTest.h"

namespace pelorix::sdk {
namespace {

using testing::errorText;
using testing::failureOf;
using testing::waitUntil;

constexpr double kWait = 20.0;

// Runs an action once, on the server's I/O thread, right after the first track_published is queued.
class AtTrackPublished final : public devserver::ServerHooks {
public:
    void arm(std::function<void()> action) {
        std::lock_guard lock(mutex_);
        action_ = std::move(action);
    }
    void onPhase(const std::shared_ptr<devserver::SignalSession>&, devserver::SessionPhase phase) override {
        if (phase != devserver::SessionPhase::trackPublished) return;
        std::function<void()> action;
        {
            std::lock_guard lock(mutex_);
            action = std::exchange(action_, nullptr);
        }
        if (action) action();
    }

private:
    std::mutex mutex_;
    std::function<void()> action_;
};

struct LeaveCase {
    const char* name;
    bool video;
};

class PublishDuringLeaveE2ETest : public ::pelorix::testing::DevServerTest,
                                  public ::testing::WithParamInterface<LeaveCase> {
protected:
    std::shared_ptr<devserver::ServerHooks> serverHooks() const override { return hooks; }
    void SetUp() override {
        DevServerTest::SetUp();
    }
    void TearDown() override {
        hooks->arm(nullptr);
        if (room) {
            try {
                room->disconnect().wait(kWait);
            } catch (...) {
            }
        }
        room.reset();
        DevServerTest::TearDown();
    }

    // The case's track, as the publish takes it and as a track.
    std::pair<std::shared_ptr<LocalTrack>, std::shared_ptr<Track>> makeTrack() const {
        if (GetParam().video) {
            auto camera = LocalVideoTrack::createCameraTrack(
                std::nullopt, CameraCaptureOptions().copyWith(std::nullopt, nullptr, Dimensions::h360_169, 15));
            return {camera, camera};
        }
        auto microphone = LocalAudioTrack::createTrack("microphone");
        return {microphone, microphone};
    }

    std::shared_ptr<AtTrackPublished> hooks = std::make_shared<AtTrackPublished>();
    std::shared_ptr<Room> room;
};

INSTANTIATE_TEST_SUITE_P(Tracks, PublishDuringLeaveE2ETest,
                         ::testing::Values(LeaveCase{"Camera", true}, LeaveCase{"Microphone", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(PublishDuringLeaveE2ETest, APublishOvertakenByTheLeaveFailsAndLeavesNoCaptureRunning) {
    auto events = std::make_shared<testing::RecordingRoomDelegate>();
    room = Room::make(events, testing::loopbackConnectOptions(), std::nullopt);
    room->connect(server->url(), server->tokens().issue("alice", "alice", "race")).wait(kWait);
    auto local = room->localParticipant();
    ASSERT_NE(local, nullptr);

    std::shared_ptr<LocalTrack> track;
    std::shared_ptr<Track> asTrack;
    if (GetParam().video) {
        auto camera = LocalVideoTrack::createCameraTrack(
            std::nullopt, CameraCaptureOptions().copyWith(std::nullopt, nullptr, Dimensions::h360_169, 15));
        track = camera;
        asTrack = camera;
    } else {
        auto microphone = LocalAudioTrack::createTrack("microphone");
        track = microphone;
        asTrack = microphone;
    }

    std::mutex mutex;
    std::optional<Promise<void>> leaving;
    std::weak_ptr<Room> weakRoom = room;
    hooks->arm([&mutex, &leaving, weakRoom] {
        auto target = weakRoom.lock();
        if (!target) return;
        auto promise = target->disconnect();
        std::lock_guard lock(mutex);
        leaving = promise;
    });

    auto publish = local->publish(track);
    auto error = failureOf(publish, kWait);
    ASSERT_FALSE(publish.isPending()) << "the publish never settled";
    ASSERT_TRUE(error) << "the publish reported success for a room that was leaving";
    EXPECT_NE(errorText(error).find("the room was left while publishing"), std::string::npos) << errorText(error);

    // The room's clean-up has run to its end: nothing was filed and the track is stopped.
    // The publish can fail before the hook's disconnect() has returned its promise.
    std::optional<Promise<void>> left;
    waitUntil(
        [&] {
            std::lock_guard lock(mutex);
            left = leaving;
            return left.has_value();
        },
        kWait);
    ASSERT_TRUE(left.has_value()) << "the server never accepted the track";
    hooks->arm(nullptr);
    left->wait(kWait);
    EXPECT_TRUE(room->connectionState().isDisconnected());
    EXPECT_EQ(room->localParticipant(), nullptr);
    EXPECT_TRUE(local->tracks().empty());
    EXPECT_TRUE(local->localVideoTracks().empty());
    EXPECT_TRUE(local->localAudioTracks().empty());
    EXPECT_EQ(asTrack->trackState(), Track::TrackState::stopped);
    if (auto camera = std::dynamic_pointer_cast<LocalVideoTrack>(asTrack)) {
        EXPECT_EQ(camera->capturer()->captureState(), VideoCapturerState::stopped);
    }
    // A publication announced to the room's observers would be one the clean-up never saw.
    ASSERT_TRUE(events->flush(*room));
    EXPECT_TRUE(events->eventsStartingWith("localPublished:").empty());

    // The participant that the room dropped refuses a new publish at once: the room has left and
    // its publisher is gone.
    auto again = failureOf(local->publish(track), kWait);
    ASSERT_TRUE(again);
    EXPECT_NE(errorText(again).find("publisher is null"), std::string::npos) << errorText(again);
    EXPECT_EQ(asTrack->trackState(), Track::TrackState::stopped);
}

TEST_P(PublishDuringLeaveE2ETest, APublishOnARoomAlreadyLeftFailsWithPublisherIsNullAndStartsNothing) {
    auto events = std::make_shared<testing::RecordingRoomDelegate>();
    room = Room::make(events, testing::loopbackConnectOptions(), std::nullopt);
    room->connect(server->url(), server->tokens().issue("alice", "alice", "left")).wait(kWait);
    auto local = room->localParticipant();
    ASSERT_NE(local, nullptr);
    room->disconnect().wait(kWait);

    auto [track, asTrack] = makeTrack();
    auto error = failureOf(local->publish(track), kWait);
    ASSERT_TRUE(error) << "published on a room already left";
    EXPECT_NE(errorText(error).find("publisher is null"), std::string::npos) << errorText(error);
    EXPECT_EQ(errorText(error).find("the room was left while publishing"), std::string::npos) << errorText(error);
    EXPECT_EQ(asTrack->trackState(), Track::TrackState::stopped);
    if (auto camera = std::dynamic_pointer_cast<LocalVideoTrack>(asTrack)) {
        EXPECT_NE(camera->capturer()->captureState(), VideoCapturerState::started);
    }
    EXPECT_TRUE(local->tracks().empty());
}

// The room's whole leave runs between a publish's guards and its registration as a publish on its
// way (a test step placed there): the clean-up that lists the publishes to wait for runs before
// this one is listed. When disconnect() has resolved, the publish must have settled too, refused
// before its track started, rather than start the track after the room has gone.
TEST_P(PublishDuringLeaveE2ETest, APublishThatTheCleanUpMeetsBeforeItRegistersIsRefusedBeforeItStarts) {
    auto events = std::make_shared<testing::RecordingRoomDelegate>();
    room = Room::make(events, testing::loopbackConnectOptions(), std::nullopt);
    room->connect(server->url(), server->tokens().issue("alice", "alice", "register")).wait(kWait);
    auto local = room->localParticipant();
    ASSERT_NE(local, nullptr);
    auto [track, asTrack] = makeTrack();

    testing::LogCapture logs(LogLevel::error);
    bool left = false;
    ParticipantInternals::setBeforePublishRegisters(*local, [&] {
        room->disconnect().wait(kWait);
        left = true;
    });
    auto publish = local->publish(track);
    ParticipantInternals::setBeforePublishRegisters(*local, nullptr);
    ASSERT_TRUE(left);
    ASSERT_EQ(room->localParticipant(), nullptr);

    EXPECT_FALSE(publish.isPending()) << "disconnect() resolved while this publish was still on its way";
    auto error = failureOf(publish, kWait);
    ASSERT_TRUE(error) << "published on a room that left";
    EXPECT_NE(errorText(error).find("the room was left while publishing"), std::string::npos) << errorText(error);
    // Refused before its track started: no started publish failed and stopped its track.
    EXPECT_FALSE(logs.contains("[publish] failed ")) << "the publish started its track after the room had left";
    EXPECT_EQ(asTrack->trackState(), Track::TrackState::stopped);
    if (auto camera = std::dynamic_pointer_cast<LocalVideoTrack>(asTrack)) {
        EXPECT_NE(camera->capturer()->captureState(), VideoCapturerState::started);
    }
    EXPECT_TRUE(local->tracks().empty());
    ASSERT_TRUE(events->flush(*room));
    EXPECT_TRUE(events->eventsStartingWith("localPublished:").empty());
}

}  // namespace
}  // namespace pelorix::sdk
