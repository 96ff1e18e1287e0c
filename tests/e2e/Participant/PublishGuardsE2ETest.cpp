// The refusals of a publish on a connected room: a track that is published already, a track of no
// local kind, and a video track whose capturer never gives a size (the 5 s wait for it, on the
// dispatch layer's manual clock).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Track/Local/LocalAudioTrack.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "Pelorix/Track/LocalTrack.h"
#include "Pelorix/Types/Errors.h"
#include "devserver/DevServer.h"
#include "platform/dispatch/Clock.h"
#include "support/EngineTestSupport.h"
#include "support/LogCapture.h"
#include "support/RecordingRoomDelegate.h"
#include "support/DevServerTest.h"

namespace pelorix::sdk {
namespace {

using testing::LogCapture;
using testing::RecordingRoomDelegate;

constexpr double kWait = 20.0;

// A local track that is neither the audio nor the video class.
class OtherLocalTrack final : public Track, public LocalTrack {
public:
    OtherLocalTrack() : Track("other", Kind::video, Source::camera, nullptr) {}
    std::optional<PublishOptions> publishOptions() const override { return std::nullopt; }
    Promise<void> mute() override { return Promise<void>::fulfilled(); }
    Promise<void> unmute() override { return Promise<void>::fulfilled(); }
};

class PublishGuardsE2ETest : public ::pelorix::testing::DevServerTest {
protected:
    devserver::DevServerSettings serverSettings() const override {
        auto settings = DevServerTest::serverSettings();
        // No keep-alive falls due while a test holds the manual clock.
        settings.pingInterval = 3600;
        settings.pingTimeout = 7200;
        return settings;
    }
    void SetUp() override {
        DevServerTest::SetUp();
        room = Room::make(events, testing::defaultLoopbackConnectOptions());
        room->connect(server->url(), token("gina")).wait(kWait);
        local = room->localParticipant();
        ASSERT_TRUE(local);
    }
    void TearDown() override {
        try {
            room->disconnect().wait(kWait);
        } catch (...) {
        }
        DevServerTest::TearDown();
    }

    // The publish's failure as "<kind text> <message>", or "published".
    template <class P>
    static std::string failureOf(P promise, double seconds = kWait) {
        try {
            promise.wait(seconds);
            return "published";
        } catch (const PelorixError& e) {
            return e.what();
        }
    }

    std::shared_ptr<RecordingRoomDelegate> events = std::make_shared<RecordingRoomDelegate>();
    std::shared_ptr<Room> room;
    std::shared_ptr<LocalParticipant> local;
};

TEST_F(PublishGuardsE2ETest, ATrackPublishedAlreadyAndATrackOfNoLocalKindAreRefused) {
    auto microphone = LocalAudioTrack::createTrack("microphone");
    auto publication = local->publishAudioTrack(microphone).wait(kWait);
    ASSERT_TRUE(publication);

    EXPECT_EQ(failureOf(local->publishAudioTrack(microphone)), "TrackError.publish This track has already been published.");
    auto other = std::make_shared<OtherLocalTrack>();
    EXPECT_EQ(failureOf(local->publish(other)), "TrackError.publish Unknown LocalTrack type");
    EXPECT_EQ(other->trackState(), Track::TrackState::stopped) << "refused before anything starts";

    // Neither refusal reached the server or changed what is published.
    auto session = server->waitForSession(0, kWait);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->addTrackRequests().size(), 1u);
    EXPECT_EQ(local->localAudioTracks().size(), 1u);
    EXPECT_EQ(microphone->trackState(), Track::TrackState::started);
}

TEST_F(PublishGuardsE2ETest, AVideoTrackThatNeverGetsASizeFailsAfterFiveSecondsAndIsStopped) {
    LogCapture logs(LogLevel::debug);
    platform::dispatch::ScopedManualClock clock(platform::dispatch::Clock::now());
    // A buffer track that is never handed a frame: its capturer never knows its size.
    auto track = LocalVideoTrack::createBufferTrack("buffer", Track::Source::camera,
                                                    BufferCaptureOptions(Dimensions(640, 480), 15));
    auto publishing = local->publishVideoTrack(track);
    ASSERT_TRUE(testing::waitUntil([&] { return logs.contains("[publish] waiting for dimensions to resolve..."); }));
    platform::dispatch::DispatchQueue::waitUntilIdle(10);

    clock.advance(4.9);
    EXPECT_TRUE(publishing.isPending()) << "still waiting before 5 s";
    clock.advance(0.2);
    EXPECT_EQ(failureOf(publishing), "TrackError.timedOut unable to resolve dimensions");
    ASSERT_TRUE(testing::waitUntil([&] { return track->trackState() == Track::TrackState::stopped; }))
        << "the failed publish stops the track it started";
    EXPECT_EQ(track->capturer()->captureState(), VideoCapturerState::stopped);
    EXPECT_TRUE(local->localVideoTracks().empty());
    auto session = server->waitForSession(0, kWait);
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->addTrackRequests().empty()) << "nothing was asked of the server";
}

}  // namespace
}  // namespace pelorix::sdk
