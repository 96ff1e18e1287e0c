// The in-app screen capturer over the synthetic screen recorder: only video samples reach the
// source, at the output size of the screen-share options; start and stop follow the recorder;
// a recorder that fails to start is not reported as recording.

#include <gtest/gtest.h>

#include <atomic>

#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Extensions/WebRTCFactory.h"
#include "Pelorix/Track/Capturers/InAppScreenCapturer.h"
#include "Pelorix/Track/Capturers/VideoCaptureInterceptor.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "Pelorix/Track/TrackTestSupport.h"
#include "Pelorix/Extensions/BroadcastPicker.h"
#include "platform/replaykit/RPScreenRecorder.h"
#include "platform/replaykit/RPSystemBroadcastPickerView.h"
#include "support/LogCapture.h"

namespace pelorix::sdk {
namespace {

using platform::replaykit::RPScreenRecorder;
using testing::RecordingRenderer;

// Drives the in-app screen capturer over the shared synthetic screen recorder, from the start of a
// track to the frames its renderer receives. The recorder is one object for the whole process, so
// the fixture puts back what a test may have changed on it. Samples pass from the recorder through
// the capturer to the track's source, or through an interceptor that forwards them to its own
// output. A separate test below checks the presses made by the broadcast picker and does not use
// the recorder.
class InAppScreenCapturerTest : public ::testing::Test {
protected:
    // Runs even when a test leaves early on a failed assertion, so a planted start error or
    // altered screen does not reach the next test.
    void TearDown() override {
        recorder.setStartError(nullptr);
        recorder.setScreen(RPScreenRecorder::Screen());
    }
    RPScreenRecorder& recorder = RPScreenRecorder::shared();
};

// Follows two different sizes: that of the rendered frames, which stays at the screen's 750x1334,
// and the one the capturer reports, which is computed from the options.
TEST_F(InAppScreenCapturerTest, OnlyVideoSamplesReachTheSourceAtTheOptionsSize) {
    pelorix::testing::LogCapture logs;
    auto track = LocalVideoTrack::createInAppScreenShareTrack("screen", ScreenShareCaptureOptions(Dimensions(1920, 1080), 15));
    EXPECT_EQ(track->source(), Track::Source::screenShareVideo);
    auto capturer = std::dynamic_pointer_cast<InAppScreenCapturer>(track->capturer());
    ASSERT_TRUE(capturer);
    auto renderer = std::make_shared<RecordingRenderer>();
    track->add(renderer);

    EXPECT_TRUE(track->start().wait(10));
    EXPECT_TRUE(recorder.isRecording());
    auto frames = renderer->waitForCount(3, std::chrono::seconds(10));
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames.back().width, 750);
    EXPECT_NEAR(frames.back().height, 1334, 1) << "never scaled up; the source may crop a row to the requested aspect";
    // The longer side of the options bounds the longer side of the screen: 750 x 1920 / 1334 is
    // 1079.5, which becomes 1080.
    EXPECT_EQ(capturer->dimensions(), Dimensions(1080, 1920)) << "750x1334 fitted to 1920 and made even";

    // New options apply from the next frame on: 750x1334 fitted into 640 is 359.8x640, made even.
    auto observer = std::make_shared<testing::RecordingCapturerDelegate>();
    // Added once the first size is known, so the single event awaited below comes from the changed
    // options.
    capturer->add(observer);
    capturer->setOptions(ScreenShareCaptureOptions(Dimensions(640, 480), 15));
    EXPECT_EQ(capturer->options().dimensions(), Dimensions(640, 480));
    auto sizes = observer->waitForCount(1, std::chrono::seconds(10));
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0].dimensions, Dimensions(360, 640));
    EXPECT_EQ(capturer->dimensions(), Dimensions(360, 640));

    EXPECT_TRUE(track->stop().wait(10));
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_FALSE(logs.contains("Failed to capture")) << "audio samples are ignored, not refused";
    // A second stop changes nothing, reports false and must not set the recorder going again.
    EXPECT_FALSE(capturer->stopCapture().wait(5));
    EXPECT_FALSE(recorder.isRecording());
}

// The screen recorder hands samples over on a thread of its own; a host's interceptor is still given
// them on the WebRTC queue, and what it forwards reaches the track.
TEST_F(InAppScreenCapturerTest, AnInterceptorsHookRunsOnTheWebRTCQueue) {
    // Atomic because the hook runs on another thread than the test. The hook holds references to
    // these counters, so they have to outlive the capture.
    std::atomic<int> onQueue{0}, offQueue{0};
    auto interceptor = std::make_shared<VideoCaptureInterceptor>(
        [&](const platform::webrtc::RTCVideoFrame& frame, const VideoCaptureInterceptor::CaptureFunc& capture) {
            ++(webRTCQueue()->isCurrent() ? onQueue : offQueue);
            // The hook decides what goes on; without this call no frame would reach the renderer.
            capture(frame);
        });
    // The interceptor takes the place of the source as the receiver of the capturer's frames, and
    // the track is built on the interceptor's output instead.
    auto capturer = std::make_shared<InAppScreenCapturer>(WebRTCFactory::createVideoCapturer(), interceptor,
                                                          ScreenShareCaptureOptions(Dimensions(640, 480), 15));
    auto track = std::make_shared<LocalVideoTrack>("screen", Track::Source::screenShareVideo, capturer, interceptor->output());
    auto renderer = std::make_shared<RecordingRenderer>();
    track->add(renderer);
    EXPECT_TRUE(track->start().wait(10));
    auto frames = renderer->waitForCount(3, std::chrono::seconds(10));
    // Stopped before the fatal check below, so a missing frame cannot end the test with the
    // recorder still running.
    EXPECT_TRUE(track->stop().wait(10));
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames.back().width, 750) << "the interceptor's source is not asked to scale";
    // Three rendered frames mean at least three passes through the hook; more may have come in
    // before the stop.
    EXPECT_GE(onQueue.load(), 3);
    EXPECT_EQ(offQueue.load(), 0);
    EXPECT_EQ(capturer->dimensions(), Dimensions(360, 640));
}

// Checks that the recorder's own error reaches the caller on both start and unmute, and that the
// track recovers once the error is removed.
TEST_F(InAppScreenCapturerTest, RecorderThatFailsToStartMakesUnmuteFailWithItsError) {
    recorder.setStartError(std::make_exception_ptr(std::runtime_error("recording not allowed")));
    auto track = LocalVideoTrack::createInAppScreenShareTrack("screen", ScreenShareCaptureOptions());
    EXPECT_THROW(track->start().wait(10), std::runtime_error);
    // The state must not become started when the recorder refused, or a later start would be taken
    // as already done.
    EXPECT_EQ(track->capturer()->captureState(), VideoCapturerState::stopped);
    track->mute().wait(10);
    EXPECT_THROW(track->unmute().wait(10), std::runtime_error);
    EXPECT_TRUE(track->muted());
    recorder.setStartError(nullptr);
    track->unmute().wait(10);
    EXPECT_FALSE(track->muted());
    EXPECT_TRUE(recorder.isRecording());
    track->stop().wait(10);
}

TEST(BroadcastPickerTest, PressesThePickersButtonWithTheExtensionAndMicrophoneFlag) {
    using platform::replaykit::RPSystemBroadcastPickerView;
    // The record of presses is static and outlives a test, so it is emptied before the exact
    // comparison below.
    RPSystemBroadcastPickerView::clearPerformedPresses();
    showBroadcastPicker(std::string("com.example.app.broadcast"), false);
    showBroadcastPicker(std::nullopt, true);
    EXPECT_EQ(RPSystemBroadcastPickerView::performedPresses(),
              (std::vector<RPSystemBroadcastPickerView::Press>{{std::string("com.example.app.broadcast"), false},
                                                              {std::nullopt, true}}));
}

}  // namespace
}  // namespace pelorix::sdk
