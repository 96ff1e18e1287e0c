// A room shares its screen through the demo's broadcast extension process: the screen-share switch
// opens the broadcast picker, whose launcher starts the extension; the extension's frames cross the
// app-group socket into the screen-share track and reach another room through the development
// server. Ending the share ends the process, and the end of the process ends the share.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Publications/RemoteTrackPublication.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "Pelorix/Track/Remote/RemoteVideoTrack.h"
#include "Pelorix/Track/VideoRenderer.h"
#include "demo/broadcast/BroadcastExtensionHost.h"
#include "devserver/DevServer.h"
#include "devserver/MediaSession.h"
#include "devserver/SignalSession.h"
#include "e2e/demo/BroadcastExtensionTestSupport.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Bundle.h"
#include "support/RawParticipant.h"
#include "support/RecordingRoomDelegate.h"
#include "support/SceneStatistics.h"

namespace pelorix::sdk {
namespace {

using demo::ExtensionExit;
using testing::RecordingRoomDelegate;

constexpr double kWaitSeconds = 20.0;
// For the first frames of a share at the viewer (see expectScreenFrames); the two shares of a test
// stay within the test's time-out.
constexpr double kFramesWaitSeconds = 90.0;

bool waitUntil(const std::function<bool()>& condition) {
    return raw::waitUntil(condition, std::chrono::milliseconds(static_cast<int>(kWaitSeconds * 1000)));
}

// Counts what a remote screen-share track renders and keeps the measures of the latest frame.
class ScreenRenderer : public VideoRenderer {
public:
    bool adaptiveStreamIsEnabled() const override { return true; }
    platform::webrtc::RTCSize adaptiveStreamSize() const override { return {720, 1280}; }
    void setSize(platform::webrtc::RTCSize) override {}
    void renderFrame(const std::optional<platform::webrtc::RTCVideoFrame>& frame) override {
        if (!frame) return;
        auto statistics = platform::testing::sceneStatistics(*frame);
        std::lock_guard lock(mutex_);
        ++frames_;
        last_ = statistics;
    }
    int frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    platform::testing::SceneStatistics last() const {
        std::lock_guard lock(mutex_);
        return last_;
    }

private:
    mutable std::mutex mutex_;
    int frames_ = 0;
    platform::testing::SceneStatistics last_;
};

class BroadcastExtensionE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        devserver::DevServerSettings settings;
        settings.tokenSecret = "broadcast-extension-e2e-secret";
        server = std::make_unique<devserver::DevServer>(settings);
        server->start();
        auto configuration = copyConfiguration(*pelorixDefaultConfiguration());
        configuration->iceServers.clear();
        // The sharer sends its screen through the extension, as one stream.
        sharer = Room::make(sharerEvents, ConnectOptions(true, configuration),
                            demo::broadcastExtensionRoomOptions(RoomOptions(), Dimensions::h720_169, 15));
        viewer = Room::make(viewerEvents, ConnectOptions(true, configuration));
        sharer->connect(server->url(), server->tokens().issue("sharer", "sharer", "room1")).wait(kWaitSeconds);
        viewer->connect(server->url(), server->tokens().issue("viewer", "viewer", "room1")).wait(kWaitSeconds);
        launcher = demo::installBroadcastExtensionLauncher(sharer, testing::broadcastExtensionDirectory());
        // A stop is judged by how the extension takes it, not by how fast a loaded machine lets
        // it wind down.
        launcher->setStopGraceSeconds(kWaitSeconds);
    }
    void TearDown() override {
        demo::uninstallBroadcastExtensionLauncher();
        if (launcher) launcher->stop();
        for (auto& room : {sharer, viewer}) {
            try {
                room->disconnect().wait(kWaitSeconds);
            } catch (...) {
            }
        }
        server->stop();
        platform::dispatch::DispatchQueue::waitUntilIdle(10);
        auto& bundle = platform::foundation::Bundle::main();
        bundle.setInfoDictionaryValue("RTCAppGroupIdentifier", std::nullopt);
        bundle.setInfoDictionaryValue("RTCScreenSharingExtension", std::nullopt);
    }

    // Switches the screen share on and waits until its frames render at the viewer.
    std::shared_ptr<LocalTrackPublication> startSharing(const std::shared_ptr<ScreenRenderer>& renderer) {
        auto publication = sharer->localParticipant()->setScreenShare(true).wait(kWaitSeconds);
        if (!publication) return nullptr;
        EXPECT_TRUE(waitUntil([&] { return launcher->isRunning(); })) << "no extension process";
        const auto key = sharer->localParticipant()->sid() + "/" + publication->sid();
        EXPECT_TRUE(viewerEvents->waitFor("subscribed:" + key, kWaitSeconds));
        auto remote = viewer->remoteParticipants().at(sharer->localParticipant()->sid());
        auto track = std::dynamic_pointer_cast<RemoteVideoTrack>(remote->getTrackPublication(publication->sid())->track());
        EXPECT_TRUE(track);
        if (!track) return publication;
        remoteTracks.push_back(track);
        platform::dispatch::DispatchQueue::main()->sync([&] { track->add(renderer); });
        return publication;
    }

    // The viewer gets the synthetic screen: portrait frames of the scene's figure over its checkerboard.
    // The share is sent at 5 frames per second at most (the 720p screen-share preset), and its first
    // frames come slowly on a busy machine: the first key frame of the detailed scene is large (over
    // 100 KB), and it is encoded twice (the sharer's encoder, then the development server's, which
    // encodes again for the viewer). Under the sanitizers on a loaded machine a frame can take many
    // seconds, so the wait is bounded per share, generously, and says how far the frames got.
    void expectScreenFrames(const ScreenRenderer& renderer, int count) {
        const auto start = std::chrono::steady_clock::now();
        const bool arrived = raw::waitUntil([&] { return renderer.frames() >= count; },
                                            std::chrono::milliseconds(static_cast<int>(kFramesWaitSeconds * 1000)));
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_TRUE(arrived) << "frames at the viewer: " << renderer.frames() << " of " << count << " within "
                             << kFramesWaitSeconds << " s";
        RecordProperty("secondsForScreenFrames", std::to_string(waited));
        const auto last = renderer.last();
        ASSERT_GT(last.width, 0);
        EXPECT_NEAR(static_cast<double>(last.width) / last.height, 720.0 / 1280.0, 0.02)
            << last.width << "x" << last.height;
        EXPECT_GE(last.height, 640);
        EXPECT_GT(last.foregroundFraction, 0.02);
        EXPECT_GT(last.foregroundCr - last.backgroundCr, 25);
    }

    std::unique_ptr<devserver::DevServer> server;
    std::shared_ptr<RecordingRoomDelegate> sharerEvents = std::make_shared<RecordingRoomDelegate>();
    std::shared_ptr<RecordingRoomDelegate> viewerEvents = std::make_shared<RecordingRoomDelegate>();
    std::shared_ptr<Room> sharer;
    std::shared_ptr<Room> viewer;
    std::shared_ptr<demo::BroadcastExtensionLauncher> launcher;
    std::vector<std::shared_ptr<RemoteVideoTrack>> remoteTracks;
    testing::ScopedRuntimeDirectory runtime;
};

TEST_F(BroadcastExtensionE2ETest, ScreenFramesFromTheExtensionProcessReachTheViewerAndEndingTheShareEndsTheProcess) {
    auto renderer = std::make_shared<ScreenRenderer>();
    auto publication = startSharing(renderer);
    ASSERT_TRUE(publication);
    EXPECT_EQ(publication->source(), Track::Source::screenShareVideo);
    EXPECT_EQ(launcher->launchCount(), 1);
    // One stream: no simulcast layers for the screen share.
    auto track = std::dynamic_pointer_cast<LocalVideoTrack>(publication->track());
    ASSERT_TRUE(track && track->sender());
    EXPECT_EQ(track->sender()->parameters().encodings.size(), 1u);
    // A few frames: a busy machine may see only about one per second.
    expectScreenFrames(*renderer, 5);

    // Off: the capture stops and closes the socket; the extension finishes and exits on its own.
    const auto key = sharer->localParticipant()->sid() + "/" + publication->sid();
    sharer->localParticipant()->setScreenShare(false).wait(kWaitSeconds);
    auto exit = launcher->waitForExit(kWaitSeconds);
    ASSERT_TRUE(exit) << "the extension still runs";
    EXPECT_FALSE(exit->signalled);
    EXPECT_EQ(exit->code, 0);
    // Its end ends the share: the viewer sees the publication go.
    EXPECT_TRUE(viewerEvents->waitFor("unpublished:" + key, kWaitSeconds));
    EXPECT_TRUE(waitUntil([&] { return !sharer->localParticipant()->getTrackPublication(Track::Source::screenShareVideo); }));
}

TEST_F(BroadcastExtensionE2ETest, AKilledExtensionEndsTheShareCleanlyAndTheNextShareStartsAnotherOne) {
    auto renderer = std::make_shared<ScreenRenderer>();
    auto publication = startSharing(renderer);
    ASSERT_TRUE(publication);
    expectScreenFrames(*renderer, 5);
    auto pid = launcher->pid();
    ASSERT_TRUE(pid);

    const auto key = sharer->localParticipant()->sid() + "/" + publication->sid();
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    auto exit = launcher->waitForExit(kWaitSeconds);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (ExtensionExit{*pid, true, SIGKILL}));
    EXPECT_TRUE(viewerEvents->waitFor("unpublished:" + key, kWaitSeconds));
    ASSERT_TRUE(waitUntil([&] { return !sharer->localParticipant()->getTrackPublication(Track::Source::screenShareVideo); }));
    // The track was stopped with its capture; the room stays connected.
    EXPECT_EQ(publication->track()->trackState(), Track::TrackState::stopped);
    EXPECT_TRUE(sharer->connectionState().isConnected());

    // Sharing again opens the picker again, which starts a new extension.
    auto again = std::make_shared<ScreenRenderer>();
    auto second = startSharing(again);
    ASSERT_TRUE(second);
    EXPECT_NE(second->sid(), publication->sid());
    EXPECT_EQ(launcher->launchCount(), 2);
    expectScreenFrames(*again, 5);
}

TEST_F(BroadcastExtensionE2ETest, SwitchingTheShareOffStopsAnExtensionThatNeverConnected) {
    // The app listens in another group than the extension's, so the extension never gets through
    // and would go on trying; only the app can end it.
    platform::foundation::Bundle::main().setInfoDictionaryValue("RTCAppGroupIdentifier", std::string("group.pelorix.other"));
    auto publication = sharer->localParticipant()->setScreenShare(true).wait(kWaitSeconds);
    ASSERT_TRUE(publication);
    ASSERT_TRUE(waitUntil([&] { return launcher->isRunning(); }));
    const auto key = sharer->localParticipant()->sid() + "/" + publication->sid();
    ASSERT_TRUE(viewerEvents->waitFor("published:" + key, kWaitSeconds));
    // The development server unpublishes a track when the receiver it matched goes away; a sender
    // removed before the server has matched its receiver would leave the announced track listed
    // there. Let the publish's negotiation reach the server first.
    const auto sharerSid = sharer->localParticipant()->sid();
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& session : server->sessions()) {
            if (session->info().participantSid == sharerSid && session->media() &&
                session->media()->counters().tracksReceived >= 1) {
                return true;
            }
        }
        return false;
    }));

    sharer->localParticipant()->setScreenShare(false).wait(kWaitSeconds);
    auto exit = launcher->waitForExit(kWaitSeconds);
    ASSERT_TRUE(exit) << "the extension still runs";
    // Stopped with SIGTERM, which it takes as a clean stop.
    EXPECT_FALSE(exit->signalled);
    EXPECT_EQ(exit->code, 0);
    EXPECT_TRUE(viewerEvents->waitFor("unpublished:" + key, kWaitSeconds));
}

}  // namespace
}  // namespace pelorix::sdk
