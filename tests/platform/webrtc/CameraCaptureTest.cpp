// The camera capturer feeding a video source and track made by the engine's WebRTC factory: the
// camera's frames reach the track's renderer, at the format's size or at the size the source
// is asked for, still showing the scene.

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <mutex>

#include "LoopbackHelpers.h"
#include "Pelorix/Core/WebRTCFactory.h"
#include "platform/avfoundation/RTCCameraVideoCapturer.h"
#include "support/SceneStatistics.h"

namespace platform::webrtc {
namespace {

using pelorix::sdk::WebRTCFactory;
using testing::Signal;

// Keeps the size and the scene measures of every frame it renders.
class SceneRenderer : public RTCVideoRenderer {
 public:
  explicit SceneRenderer(Signal& signal) : signal_(signal) {}
  void renderFrame(const std::optional<RTCVideoFrame>& frame) override {
    if (!frame) return;
    const auto statistics = platform::testing::sceneStatistics(*frame);
    {
      std::lock_guard lock(mutex_);
      frames_.push_back(statistics);
    }
    signal_.notify();
  }
  std::vector<platform::testing::SceneStatistics> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

 private:
  Signal& signal_;
  std::mutex mutex_;
  std::vector<platform::testing::SceneStatistics> frames_;
};

TEST(CameraCaptureTest, CameraFramesReachTheRendererOfAFactoryTrack) {
  auto source = WebRTCFactory::createVideoSource(false);
  auto track = WebRTCFactory::createVideoTrack(source);
  ASSERT_TRUE(source && track);
  Signal signal;
  auto renderer = std::make_shared<SceneRenderer>(signal);
  track->add(renderer);

  auto capturer = std::make_shared<RTCCameraVideoCapturer>(source);
  const auto devices = RTCCameraVideoCapturer::captureDevices();
  ASSERT_FALSE(devices.empty());
  const auto front = devices.back();
  auto started = std::make_shared<std::promise<std::exception_ptr>>();
  auto startedFuture = started->get_future();
  capturer->startCapture(front, front->formats()[0], 30, [started](std::exception_ptr e) { started->set_value(e); });
  ASSERT_EQ(startedFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(startedFuture.get(), nullptr);

  ASSERT_TRUE(signal.waitUntil([&] { return renderer->count() >= 10; })) << "no camera frames at the renderer";
  {
    const auto frames = renderer->frames();
    for (const auto& f : frames) {
      EXPECT_EQ(f.width, 640);
      EXPECT_EQ(f.height, 480);
    }
    const auto& first = frames.front();
    const auto& last = frames.back();
    EXPECT_GT(first.foregroundFraction, 0.05);
    EXPECT_GT(first.foregroundCr - first.backgroundCr, 40);
    EXPECT_GT(first.backgroundLumaDeviation, 60);
    EXPECT_GT(std::abs(last.centroidX - first.centroidX), 5);  // the figure moves
  }

  // The source scales the camera's frames to what it is asked for; the scene survives.
  source->adaptOutputFormat(320, 240, 30);
  const size_t before = renderer->count();
  ASSERT_TRUE(signal.waitUntil([&] {
    const auto frames = renderer->frames();
    return frames.size() > before + 3 && frames.back().width == 320;
  }));
  const auto scaled = renderer->frames().back();
  EXPECT_EQ(scaled.height, 240);
  EXPECT_GT(scaled.foregroundFraction, 0.05);
  EXPECT_GT(scaled.foregroundCr - scaled.backgroundCr, 40);

  auto stopped = std::make_shared<std::promise<void>>();
  auto stoppedFuture = stopped->get_future();
  capturer->stopCapture([stopped](std::exception_ptr) { stopped->set_value(); });
  ASSERT_EQ(stoppedFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const size_t afterStop = renderer->count();
  capturer.reset();
  EXPECT_EQ(renderer->count(), afterStop);
  track->remove(renderer);
}

}  // namespace
}  // namespace platform::webrtc
