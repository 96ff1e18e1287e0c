// The extension side (sample handler -> uploader -> client) and the app side (server -> frame
// reader) in one process, over a real socket in the app group's container.

#include <gtest/gtest.h>

#include <chrono>

#include "Pelorix/Broadcast/BroadcastServerSocketConnection.h"
#include "Pelorix/Broadcast/BroadcastTestSupport.h"
#include "Pelorix/Broadcast/SocketConnectionFrameReader.h"
#include "Pelorix/Broadcast/Uploader/PXSampleHandler.h"
#include "platform/foundation/CFNotificationCenter.h"
#include "support/LogCapture.h"

using namespace pelorix::sdk;
using namespace pelorix::testing;
using platform::foundation::CFNotificationCenter;
using platform::replaykit::RPSampleBufferType;
using platform::webrtc::RTCVideoRotation;

namespace {

// Holds what both sides share in a test. Members are destroyed in reverse order, so the reader
// goes before the sink that its callback writes to.
struct BroadcastEndToEndTest : ::testing::Test {
    ScopedAppGroup group;
    LogCapture logs;
    FrameSink sink;
    std::shared_ptr<SocketConnectionFrameReader> reader;

    // The notification centre belongs to the process, so posts left by an earlier test would
    // otherwise appear in the exact lists compared here.
    void SetUp() override { CFNotificationCenter::darwinNotifyCenter().clearPostedNotifications(); }
    void TearDown() override {
        // The reader is null in a test that never starts the app side.
        if (reader) reader->stopCapture();
    }
    void startApp() {
        reader = std::make_shared<SocketConnectionFrameReader>();
        // The callback is set before the capture starts, so that the first frame already has
        // somewhere to go.
        reader->setDidCapture([this](const auto& buffer, auto rotation) { sink.add(buffer, rotation); });
        reader->startCapture(BroadcastServerSocketConnection::create(group.socketPath(), reader));
    }
    // Offers the sample as the platform would, frame after frame, until `count` frames have arrived
    // (frames offered while one is in flight are dropped by the uploader).
    bool streamUntil(PXSampleHandler& handler, const std::shared_ptr<CMSampleBuffer>& sample, size_t count) {
        // The deadline turns a stream that has stalled into a failed check instead of an endless
        // loop.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (sink.count() < count && std::chrono::steady_clock::now() < deadline) {
            handler.processSampleBuffer(sample, RPSampleBufferType::video);
            // Waits up to 20 ms for one more frame. This paces the loop and gives a frame in
            // flight time to arrive before the next sample is offered.
            sink.waitForFrames(sink.count() + 1, 0.02);
        }
        return sink.count() >= count;
    }
    std::vector<std::string> posted() { return CFNotificationCenter::darwinNotifyCenter().postedNotifications(); }
};

TEST_F(BroadcastEndToEndTest, ConnectsOnceTheAppListensStreamsFramesAndEndsWhenTheAppGoes) {
    // The extension starts first on purpose, while no socket file exists, to show that it keeps
    // trying.
    auto handler = std::make_shared<PXSampleHandler>();
    EXPECT_EQ(handler->socketFilePath(), group.socketPath());
    handler->broadcastStarted(std::nullopt);
    EXPECT_EQ(posted(), (std::vector<std::string>{"iOS_BroadcastStarted"}));
    // The app is not listening yet: attempts are made and fail.
    ASSERT_TRUE(waitUntil([&] { return logs.contains("failure: socket file missing"); }, 5));
    EXPECT_TRUE(handler->isConnecting());

    // Nobody tells the handler about this: one of its repeated attempts finds the new socket.
    startApp();
    ASSERT_TRUE(waitUntil([&] { return !handler->isConnecting(); }, 5));

    // Audio samples never reach the uploader.
    auto other = sampleOf(solidBGRA(100, 100, {0, 0, 255}));
    handler->processSampleBuffer(other, RPSampleBufferType::audioApp);
    handler->processSampleBuffer(other, RPSampleBufferType::audioMic);
    // Orientation 6 travels with the sample and arrives at the app as a rotation of 270 degrees.
    ASSERT_TRUE(streamUntil(*handler, sampleOf(solidBGRA(360, 640, {40, 180, 90}), 6), 3));
    for (const auto& frame : sink.waitForFrames(3)) {
        EXPECT_EQ(frame.width, 360);
        EXPECT_EQ(frame.height, 640);
        EXPECT_EQ(frame.rotation, RTCVideoRotation::rotation270);
        // The picture is compressed as JPEG on its way, so its colours come back only
        // approximately.
        EXPECT_NEAR(frame.meanBGR[0], 40, 4);
        EXPECT_NEAR(frame.meanBGR[1], 180, 4);
        EXPECT_NEAR(frame.meanBGR[2], 90, 4);
    }

    // The app stops listening: the broadcast ends with the error the user sees.
    reader->stopCapture();
    // The closed connection has to travel back to the extension, hence the wait of up to five
    // seconds.
    auto error = handler->broadcastContext()->waitForFinish(5);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, platform::replaykit::RPRecordingErrorDomain);
    EXPECT_EQ(error->code, 10001);
    EXPECT_EQ(error->localizedDescription(), "Screen sharing stopped");
    EXPECT_TRUE(logs.contains("client connection did close nil"));

    // The stop notification is posted even though the broadcast has already ended with an error.
    handler->broadcastFinished();
    EXPECT_EQ(posted(), (std::vector<std::string>{"iOS_BroadcastStarted", "iOS_BroadcastStopped"}));
}

TEST_F(BroadcastEndToEndTest, ABroadcastCanStopAndStartAgain) {
    startApp();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto handler = std::make_shared<PXSampleHandler>();
        handler->broadcastStarted(std::nullopt);
        // The sink keeps the frames of both rounds, so progress is counted from here.
        const size_t before = sink.count();
        // The width is 64 in the first round and 96 in the second, so the newest frame shows which
        // broadcast it came from.
        ASSERT_TRUE(streamUntil(*handler, sampleOf(solidBGRA(64 + 32 * round, 64, {1, 2, 3}), 3), before + 2));
        EXPECT_EQ(sink.waitForFrames(before + 1).back().width, 64 + 32 * round);
        // The extension stops: the app sees the end of the stream and closes its server.
        handler->broadcastFinished();
        // Only when the reader has dropped its connection is the first session over on the app
        // side.
        ASSERT_TRUE(waitUntil([&] { return reader->connection() == nullptr; }, 5));
        EXPECT_FALSE(handler->broadcastContext()->finishedError());  // finished by the user, not the app
        // The old reader is let go before startApp creates a server on the same socket path.
        reader.reset();
        startApp();
    }
    EXPECT_EQ(posted(), (std::vector<std::string>{"iOS_BroadcastStarted", "iOS_BroadcastStopped",
                                                  "iOS_BroadcastStarted", "iOS_BroadcastStopped"}));
}

TEST_F(BroadcastEndToEndTest, WithoutAnAppGroupNothingConnectsAndFinishingStopsTheAttempts) {
    // Without the identifier there is no container and so no socket path. It is removed before the
    // handler is made.
    platform::foundation::Bundle::main().setInfoDictionaryValue(BroadcastFrameStream::appGroupIdentifierKey, std::nullopt);
    auto handler = std::make_shared<PXSampleHandler>();
    EXPECT_EQ(handler->socketFilePath(), "");
    EXPECT_FALSE(handler->appGroupIdentifier());
    handler->broadcastStarted(std::nullopt);
    // Two equal failures are needed: one alone would not show that the attempts are repeated.
    ASSERT_TRUE(waitUntil(
        [&] {
            auto messages = logs.messages();
            return std::count(messages.begin(), messages.end(), "failure: socket file missing") >= 2;
        },
        5));
    EXPECT_TRUE(handler->isConnecting());
    // A video sample that arrives without a connection must do no harm; the handler can still be
    // finished normally.
    handler->processSampleBuffer(sampleOf(solidBGRA(32, 32, {0, 0, 0})), RPSampleBufferType::video);
    handler->broadcastFinished();
    // Checked without waiting, so broadcastFinished has to end the attempts before it returns.
    EXPECT_FALSE(handler->isConnecting());
    EXPECT_EQ(posted(), (std::vector<std::string>{"iOS_BroadcastStarted", "iOS_BroadcastStopped"}));
}

}  // namespace
