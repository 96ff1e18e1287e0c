// The app side up to the track: broadcast extension -> socket -> frame reader -> broadcast screen
// capturer -> real WebRTC video source -> renderer of the track.

#include "Pelorix/Broadcast/BroadcastScreenCapturer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "Pelorix/Broadcast/BroadcastTestSupport.h"
#include "Pelorix/Broadcast/Uploader/PXSampleHandler.h"
#include "Pelorix/Track/TrackTestSupport.h"
#include "support/LogCapture.h"

using namespace pelorix::sdk;
using namespace pelorix::testing;
using platform::replaykit::RPSampleBufferType;
using platform::webrtc::RTCVideoRotation;
using pelorix::sdk::testing::RecordingCapturerDelegate;
using pelorix::sdk::testing::RecordingRenderer;

namespace {

struct BroadcastScreenCapturerTest : ::testing::Test {
    ScopedAppGroup group;
    std::shared_ptr<LocalVideoTrack> track;
    std::shared_ptr<BroadcastScreenCapturer> capturer;
    std::shared_ptr<RecordingRenderer> renderer = std::make_shared<RecordingRenderer>();
    std::shared_ptr<RecordingCapturerDelegate> observer = std::make_shared<RecordingCapturerDelegate>();

    void SetUp() override {
        BroadcastScreenCapturer::setMainScreenSizeProvider([] { return Dimensions(390, 844); });
        track = createBroadcastScreenCapturerTrack("screen_share", Track::Source::screenShareVideo,
                                                   ScreenShareCaptureOptions(Dimensions::h1080_169, 15, true, true));
        capturer = std::dynamic_pointer_cast<BroadcastScreenCapturer>(track->capturer());
        ASSERT_TRUE(capturer);
        track->add(renderer);
        capturer->add(observer);
    }
    void TearDown() override {
        if (track) track->stop().wait(10);
        BroadcastScreenCapturer::setMainScreenSizeProvider(nullptr);
    }
    // Samples offered as the platform would until `count` frames reached the renderer.
    bool streamUntil(PXSampleHandler& handler, const std::shared_ptr<CMSampleBuffer>& sample, size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (renderer->events().size() < count && std::chrono::steady_clock::now() < deadline) {
            handler.processSampleBuffer(sample, RPSampleBufferType::video);
            renderer->waitForCount(renderer->events().size() + 1, std::chrono::milliseconds(20));
        }
        return renderer->events().size() >= count;
    }
};

TEST_F(BroadcastScreenCapturerTest, ExtensionFramesBecomeTheTracksFramesAcrossStopAndRestart) {
    EXPECT_TRUE(track->start().wait(10));
    // Before any frame: the screen's 390 x 844 points fitted into 1920 and made even.
    EXPECT_EQ(capturer->dimensions(), Dimensions(888, 1920));
    ASSERT_TRUE(capturer->frameReader());

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const size_t before = renderer->events().size();
        auto handler = std::make_shared<PXSampleHandler>();
        handler->broadcastStarted(std::nullopt);
        auto sample = sampleOf(solidBGRA(360, 640, {200, 200, 200}), round == 0 ? 8 : 3);
        ASSERT_TRUE(streamUntil(*handler, sample, before + 3));
        const auto frame = renderer->events().back();
        EXPECT_EQ(frame.width, 360);
        EXPECT_EQ(frame.height, 640);
        EXPECT_EQ(frame.rotation, round == 0 ? RTCVideoRotation::rotation90 : RTCVideoRotation::rotation180);
        EXPECT_GT(frame.meanY, 150);
        // The output-size rule ran with the frame's size: 360 x 640 fitted into 1920 (the frames
        // themselves are not scaled up).
        EXPECT_EQ(capturer->dimensions(), Dimensions(1080, 1920));

        // Stopping the track closes the app's socket: the extension's broadcast ends with 10001.
        EXPECT_TRUE(track->stop().wait(10));
        EXPECT_FALSE(capturer->frameReader());
        auto error = handler->broadcastContext()->waitForFinish(5);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, 10001);
        handler->broadcastFinished();
        EXPECT_TRUE(track->start().wait(10));
    }
}

TEST_F(BroadcastScreenCapturerTest, ASecondStartMakesNoSecondServer) {
    EXPECT_TRUE(capturer->startCapture().wait(10));
    auto reader = capturer->frameReader();
    ASSERT_TRUE(reader);
    EXPECT_FALSE(capturer->startCapture().wait(10));
    EXPECT_EQ(capturer->frameReader(), reader);
    EXPECT_TRUE(capturer->stopCapture().wait(10));
    EXPECT_FALSE(capturer->stopCapture().wait(10));
}

TEST_F(BroadcastScreenCapturerTest, WithoutAnAppGroupTheStartAnswersFalse) {
    platform::foundation::Bundle::main().setInfoDictionaryValue(BroadcastFrameStream::appGroupIdentifierKey, int64_t{1});
    EXPECT_FALSE(capturer->startCapture().wait(10));  // not text
    EXPECT_FALSE(capturer->frameReader());
    EXPECT_EQ(capturer->captureState(), VideoCapturerState::started);
    EXPECT_FALSE(capturer->stopCapture().wait(10));  // started, but there is no reader to stop
    EXPECT_FALSE(capturer->startCapture().wait(10));
}

// The app group is named but its container is refused (the runtime directory above it is open to
// others): the app's start answers false and the extension's socket path is empty, and neither end
// logs anything; the file manager says why in its own log, once.
TEST_F(BroadcastScreenCapturerTest, WithoutASharedContainerNeitherEndLogsAndTheFileManagerSaysWhyOnce) {
    LogCapture broadcastLog;
    LogCapture fileManagerLog(platform::foundation::FileManager::log());
    ASSERT_EQ(::chmod(group.runtime().c_str(), 0755), 0);

    EXPECT_FALSE(capturer->startCapture().wait(10));
    EXPECT_FALSE(capturer->frameReader());
    EXPECT_EQ(std::make_shared<PXSampleHandler>()->socketFilePath(), "");

    EXPECT_EQ(broadcastLog.count("container"), 0u) << ::testing::PrintToString(broadcastLog.messages());
    for (const auto& record : broadcastLog.records()) {
        EXPECT_LT(record.level, platform::logging::Level::warning) << record.message;
    }
    EXPECT_EQ(fileManagerLog.messages(),
              std::vector<std::string>{"no app group container: " + group.runtime() + " has mode 755, not 0700"});
}

TEST_F(BroadcastScreenCapturerTest, AServerThatCannotOpenStillAnswersTrueAndIsClosed) {
    LogCapture logs;
    // A directory where the socket file should be: the bind fails.
    std::filesystem::create_directory(group.socketPath());
    std::filesystem::create_directory(group.socketPath() + "/x");
    EXPECT_TRUE(capturer->startCapture().wait(10));
    auto reader = capturer->frameReader();
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->connection(), nullptr);
    EXPECT_TRUE(logs.contains("closing server socket"));
    EXPECT_EQ(capturer->dimensions(), Dimensions(888, 1920));
}

}  // namespace
