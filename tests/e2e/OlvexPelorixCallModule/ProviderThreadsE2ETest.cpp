// The provider under host calls from several threads at once, and released without disconnect(),
// against the development server. Cameras are counted by their running capture sessions (each one
// runs a capture thread named after it), which outlive every object that forgot to stop them.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OlvexPelorixCallModule/internal/provider/PelorixProvider.h"
#include "OlvexPelorixCallModule/internal/provider/capturer/CustomFilterCapturer.h"
#include "Pelorix/Core/Room.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "devserver/DevServer.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/host/testing/RecordingCallModuleDelegate.h"
#include "support/EngineTestSupport.h"
#include "support/DevServerTest.h"

namespace olvex::callmodule {
namespace {

using olvex::core::RecordingCallModuleDelegate;
using pelorix::testing::waitUntil;
using platform::dispatch::DispatchQueue;
constexpr double kWait = 20.0;
constexpr const char* kRoom = "threads";

// Capture sessions running in this process: their capture threads ("AVCaptureSession", cut to the
// 15 characters a thread name keeps).
int runningCameras() {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    while (auto* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        count += name == "AVCaptureSessio";
    }
    closedir(tasks);
    return count;
}

size_t cameraAddTracks(const std::shared_ptr<pelorix::devserver::SignalSession>& session) {
    size_t count = 0;
    for (const auto& request : session->addTrackRequests()) count += request.source() == pelorix::CAMERA;
    return count;
}

// Runs `jobs` on threads of their own, released together.
void together(const std::vector<std::function<void()>>& jobs) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (const auto& job : jobs) {
        threads.emplace_back([&, job] {
            ++ready;
            while (!go.load()) std::this_thread::yield();
            job();
        });
    }
    while (ready.load() < static_cast<int>(jobs.size())) std::this_thread::yield();
    go = true;
    for (auto& t : threads) t.join();
}

class ProviderThreadsE2ETest : public ::pelorix::testing::DevServerTest {
protected:
    void SetUp() override {
        DevServerTest::SetUp();
        baseline = runningCameras();
        ASSERT_GE(baseline, 0);
        // One small camera layer keeps the media light on a loaded machine.
        pelorix::sdk::VideoPublishOptions video(std::nullopt, std::nullopt, std::nullopt, false);
        pelorix::sdk::RoomOptions room(pelorix::sdk::CameraCaptureOptions(), pelorix::sdk::ScreenShareCaptureOptions(),
                                       pelorix::sdk::AudioCaptureOptions(), video);
        provider = PelorixProvider::make(recorder, SessionOptions{pelorix::testing::loopbackConnectOptions(), room});
        ASSERT_TRUE(provider->initSession(server->url()));
        provider->initPublisher(true, true, "host", "LOW");
        ASSERT_TRUE(provider->connectToSession(token("host", kRoom)));
        ASSERT_TRUE(recorder->waitFor("didSessionConnected", {}, kWait));
        session = server->waitForSession(0, kWait);
        ASSERT_NE(session, nullptr);
    }
    void TearDown() override {
        if (provider) provider->disconnect();
        provider.reset();
        DispatchQueue::waitUntilIdle(10);
        DevServerTest::TearDown();
    }

    // Every camera start that was asked for has run: the pipeline starts its camera on the main
    // queue, and the camera its capture session on the global one; a sync on each, in that order,
    // runs out what was queued there before. (Not a wait for every queue to go idle: a running
    // camera keeps some queue busy all the time, and a loaded machine never catches up.)
    static void settle() {
        DispatchQueue::main()->sync([] {});
        DispatchQueue::global()->syncBarrier([] {});
    }

    std::shared_ptr<RecordingCallModuleDelegate> recorder = std::make_shared<RecordingCallModuleDelegate>();
    std::shared_ptr<PelorixProvider> provider;
    std::shared_ptr<pelorix::devserver::SignalSession> session;
    int baseline = 0;
};

TEST_F(ProviderThreadsE2ETest, CameraSwitchOnsFromSeveralThreadsAtOnceStartOneCamera) {
    constexpr int kThreads = 4;
    together(std::vector<std::function<void()>>(kThreads, [this] { provider->publishVideo(true); }));
    settle();

    auto local = provider->room()->localParticipant();
    ASSERT_NE(local, nullptr);
    ASSERT_TRUE(waitUntil([&] { return local->localVideoTracks().size() >= 1; }, kWait));
    settle();
    EXPECT_EQ(runningCameras() - baseline, 1);
    EXPECT_EQ(local->localVideoTracks().size(), 1u);
    EXPECT_EQ(cameraAddTracks(session), 1u);
    // The one camera is the pipeline the provider holds, so disconnect() stops it.
    auto capturer = provider->localCapturer();
    ASSERT_NE(capturer, nullptr);
    auto track = std::dynamic_pointer_cast<pelorix::sdk::LocalVideoTrack>(local->localVideoTracks().front()->track());
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->capturer(), std::static_pointer_cast<pelorix::sdk::VideoCapturer>(capturer->capturer()));

    provider->disconnect();
    EXPECT_TRUE(waitUntil([&] { return runningCameras() == baseline; }, kWait))
        << runningCameras() - baseline << " cameras still running after disconnect()";
}

TEST_F(ProviderThreadsE2ETest, AProviderReleasedWithoutDisconnectStopsItsCameraAndLeavesItsRoom) {
    provider->publishVideo(true);
    auto room = provider->room();
    ASSERT_NE(room, nullptr);
    auto local = room->localParticipant();
    ASSERT_NE(local, nullptr);
    ASSERT_TRUE(waitUntil([&] { return local->localVideoTracks().size() == 1; }, kWait));
    settle();
    ASSERT_EQ(runningCameras() - baseline, 1);
    std::weak_ptr<CustomFilterCapturer> capturer = provider->localCapturer();
    ASSERT_FALSE(capturer.expired());
    std::weak_ptr<pelorix::sdk::Room> weakRoom = room;
    auto track = local->localVideoTracks().front()->track();
    room.reset();
    local.reset();

    const size_t callsBefore = recorder->count();
    std::weak_ptr<PelorixProvider> weakProvider = provider;
    provider.reset();
    ASSERT_TRUE(waitUntil([&] { return weakProvider.expired(); }, kWait));

    EXPECT_TRUE(waitUntil([&] { return runningCameras() == baseline; }, kWait))
        << runningCameras() - baseline << " cameras still running after the provider was released";
    EXPECT_TRUE(waitUntil([&] { return capturer.expired(); }, kWait)) << "the camera pipeline outlived its provider";
    // The room leaves the server (the others see the participant go) and is released.
    EXPECT_TRUE(waitUntil([&] { return server->rooms().participants(kRoom).empty(); }, kWait));
    EXPECT_TRUE(waitUntil([&] { return weakRoom.expired(); }, kWait)) << "the room outlived its provider";
    EXPECT_TRUE(waitUntil([&] { return track->trackState() == pelorix::sdk::Track::TrackState::stopped; }, kWait));
    // A host that has let go hears nothing more. Only the provider calls its host, and it is gone
    // (a callback under way holds it), so nothing can come after this count.
    EXPECT_EQ(recorder->count(), callsBefore);
}

}  // namespace
}  // namespace olvex::callmodule
