// The provider's camera end to end: the running synthetic session feeds a real buffer track
// through the pipeline; start, stop, and the front/back switch.

#include "OlvexPelorixCallModule/internal/provider/capturer/CustomFilterCapturer.h"

#include <gtest/gtest.h>

#include "OlvexPelorixCallModule/internal/provider/capturer/FilterType.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "Pelorix/Track/TrackTestSupport.h"
#include "platform/avfoundation/AVCaptureDeviceCatalog.h"
#include "platform/dispatch/DispatchQueue.h"

namespace olvex::callmodule {
namespace {

using platform::avfoundation::AVCaptureDevicePosition;
using platform::avfoundation::AVCaptureDeviceTypeBuiltInTrueDepthCamera;
using platform::avfoundation::AVCaptureDeviceTypeBuiltInWideAngleCamera;
using platform::dispatch::DispatchQueue;

// Only 0 and 1 map to a filter. The values just outside that range, 2 above and -1 below, give an
// empty optional instead of falling back to `none`.
TEST(FilterTypeTest, RawValues) {
  EXPECT_EQ(filterTypeFromRawValue(0), FilterType::none);
  EXPECT_EQ(filterTypeFromRawValue(1), FilterType::blur);
  EXPECT_EQ(filterTypeFromRawValue(2), std::nullopt);
  EXPECT_EQ(filterTypeFromRawValue(-1), std::nullopt);
}

// Builds the pipeline on the track's own buffer capturer, so a camera frame travels from the
// pipeline through `buffer` and the track to `renderer`, where the tests count and inspect it.
class CustomFilterCapturerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    track = pelorix::sdk::LocalVideoTrack::createBufferTrack("local-ios", pelorix::sdk::Track::Source::camera,
                                                             pelorix::sdk::BufferCaptureOptions({1920, 1080}, 15));
    // The cast gives null for a capturer of another kind. The assertion then ends SetUp before
    // `pipeline` exists; gtest skips the test body but still runs TearDown, hence the null check
    // there.
    buffer = std::dynamic_pointer_cast<pelorix::sdk::BufferCapturer>(track->capturer());
    ASSERT_TRUE(buffer);
    track->add(renderer);
    pipeline = std::make_shared<CustomFilterCapturer>(buffer);
  }
  void TearDown() override {
    // Runs whether or not the test stopped the capture itself: the switching test ends with the
    // camera still running. Draining the queues afterwards keeps late work from running into the
    // next test.
    if (pipeline) pipeline->stopCapture().wait(5);
    ASSERT_TRUE(DispatchQueue::waitUntilIdle(10));
  }

  std::shared_ptr<pelorix::sdk::LocalVideoTrack> track;
  std::shared_ptr<pelorix::sdk::BufferCapturer> buffer;
  std::shared_ptr<pelorix::sdk::testing::RecordingRenderer> renderer =
      std::make_shared<pelorix::sdk::testing::RecordingRenderer>();
  std::shared_ptr<CustomFilterCapturer> pipeline;
};

TEST_F(CustomFilterCapturerTest, CameraFramesReachTheTrackBlurredOrNot) {
  // Set before the start and deliberately unlike the track's 1920x1080 options, so the 640x480
  // checks below prove that the frame size follows the preset.
  pipeline->setCameraResolution(platform::avfoundation::AVCaptureSessionPreset640x480);
  EXPECT_EQ(pipeline->position(), AVCaptureDevicePosition::front);
  // The reader exists only between a start and a stop; it is null here and again after
  // stopCapture().
  EXPECT_FALSE(pipeline->frameReader());
  ASSERT_EQ(pipeline->startCapture().wait(5), true);
  auto reader = pipeline->frameReader();
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->camera()->deviceType(), AVCaptureDeviceTypeBuiltInTrueDepthCamera);
  ASSERT_TRUE(DispatchQueue::waitUntilIdle(5));
  EXPECT_EQ(buffer->captureState(), pelorix::sdk::VideoCapturerState::started);

  // Plain frames of the preset's size arrive at the track's renderer ...
  const auto plain = renderer->waitForCount(3);
  ASSERT_GE(plain.size(), 3u);
  EXPECT_EQ(plain.back().width, 640);
  EXPECT_EQ(plain.back().height, 480);
  EXPECT_EQ(plain.back().rotation, platform::webrtc::RTCVideoRotation::rotation0);
  // ... and keep arriving with the blur on (the scene's figure is near, so nothing is dropped).
  reader->setFilter(FilterType::blur);
  // Counts from the frames already recorded, so only new ones can satisfy the wait: with 5 seen,
  // it needs 8.
  const size_t seen = renderer->events().size();
  EXPECT_GE(renderer->waitForCount(seen + 3).size(), seen + 3);

  ASSERT_EQ(pipeline->stopCapture().wait(5), true);
  EXPECT_FALSE(pipeline->frameReader());
  // The buffer capturer's own stop is not awaited by the pipeline; it follows on its queue.
  ASSERT_TRUE(DispatchQueue::waitUntilIdle(5));
  EXPECT_EQ(buffer->captureState(), pelorix::sdk::VideoCapturerState::stopped);
}

TEST_F(CustomFilterCapturerTest, SwitchesBetweenFrontAndBackOnlyWhileRunning) {
  // Stopped: nothing changes.
  pipeline->switchCameraPosition();
  EXPECT_EQ(pipeline->position(), AVCaptureDevicePosition::front);

  ASSERT_EQ(pipeline->startCapture().wait(5), true);
  // Reader and session are fetched once and used across both switches, so the checks show that a
  // switch reconfigures the same objects.
  auto reader = pipeline->frameReader();
  ASSERT_TRUE(reader);
  const auto session = reader->session();

  pipeline->switchCameraPosition();
  // Read with no wait in between: the switch has to be complete when the call returns.
  EXPECT_EQ(pipeline->position(), AVCaptureDevicePosition::back);
  EXPECT_EQ(reader->cameraPosition(), AVCaptureDevicePosition::back);
  EXPECT_EQ(reader->camera()->position(), AVCaptureDevicePosition::back);
  EXPECT_EQ(reader->camera()->deviceType(), AVCaptureDeviceTypeBuiltInWideAngleCamera);
  // The previous camera's input must be gone; left in place, it would make two.
  EXPECT_EQ(session->inputs().size(), 1u);
  EXPECT_EQ(session->outputs().size(), 1u);  // the plain route has only the video output
  // Zero means that every opened configuration block was committed again.
  EXPECT_EQ(session->configurationDepth(), 0);
  const size_t seen = renderer->events().size();
  EXPECT_GE(renderer->waitForCount(seen + 2).size(), seen + 2);

  pipeline->switchCameraPosition();
  EXPECT_EQ(pipeline->position(), AVCaptureDevicePosition::front);
  EXPECT_EQ(reader->camera()->deviceType(), AVCaptureDeviceTypeBuiltInTrueDepthCamera);
  EXPECT_EQ(session->inputs().size(), 1u);
  // Back on the depth route, the depth and metadata outputs join the video output again, and the
  // synchronizer with them.
  EXPECT_EQ(session->outputs().size(), 3u);
  EXPECT_TRUE(reader->dataOutputSynchronizer());
  // A fresh baseline, since the back camera's frames are already among the recorded events.
  const size_t again = renderer->events().size();
  EXPECT_GE(renderer->waitForCount(again + 2).size(), again + 2);
}

}  // namespace
}  // namespace olvex::callmodule
