// The camera capturer feeding a video source and track made by the engine's WebRTC factory: the
// camera's frames reach the track's renderer, at the format's size or at the size the source
// is asked for, still showing the scene; and the scene stays measurable after encoding, on the
// far side of a peer connection.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <mutex>

#include "LoopbackHelpers.h"
#include "Pelorix/Extensions/WebRTCFactory.h"
#include "platform/avfoundation/RTCCameraVideoCapturer.h"
#include "support/SceneStatistics.h"

namespace platform::webrtc {
namespace {

using namespace std::chrono_literals;
using pelorix::sdk::WebRTCFactory;
using testing::PeerRecorder;
using testing::Signal;

// Turns a call with a completion handler into a blocking one and returns the handler's error, null
// on success. It must not run on the thread that delivers the completion, or it would wait until
// the time limit. The handler shares ownership of the promise, so a completion arriving after the
// time-out still finds it alive.
std::exception_ptr waitForCompletion(const std::function<void(std::function<void(std::exception_ptr)>)>& start) {
  auto done = std::make_shared<std::promise<std::exception_ptr>>();
  auto future = done->get_future();
  start([done](std::exception_ptr e) { done->set_value(e); });
  if (future.wait_for(20s) != std::future_status::ready) throw std::runtime_error("timed out");
  return future.get();
}

// Blocks until the connection has made an offer or an answer. The error passed to the handler is
// dropped; a failure shows as a missing description and becomes an exception. For an answer, the
// remote offer must have been set first.
RTCSessionDescription description(RTCPeerConnection& pc, bool offer) {
  auto done = std::make_shared<std::promise<std::optional<RTCSessionDescription>>>();
  auto future = done->get_future();
  auto handler = [done](std::optional<RTCSessionDescription> d, std::exception_ptr) { done->set_value(d); };
  offer ? pc.offer(RTCMediaConstraints(), handler) : pc.answer(RTCMediaConstraints(), handler);
  if (future.wait_for(20s) != std::future_status::ready) throw std::runtime_error("timed out");
  auto d = future.get();
  if (!d) throw std::runtime_error("no description");
  return *d;
}

// Keeps the size and the scene measures of every frame it renders.
class SceneRenderer : public RTCVideoRenderer {
 public:
  explicit SceneRenderer(Signal& signal) : signal_(signal) {}
  // An empty frame is skipped and not counted. The scene is measured before the lock is taken, so
  // a reader never waits for that work.
  void renderFrame(const std::optional<RTCVideoFrame>& frame) override {
    if (!frame) return;
    const auto statistics = platform::testing::sceneStatistics(*frame);
    {
      std::lock_guard lock(mutex_);
      frames_.push_back(statistics);
    }
    // Sent after the lock is released, since a woken waiter calls count() or frames(), which take
    // the same mutex.
    signal_.notify();
  }
  // Hands out a copy, so the checks work on a fixed list while further frames arrive.
  std::vector<platform::testing::SceneStatistics> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

 private:
  // Held by reference, so the signal has to outlive the renderer; both tests declare it first.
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
  // Checked before get(), which would otherwise block for ever if the camera never reported back.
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
    // Cr measures how far a colour leans to red, so the figure must be clearly redder than what is
    // behind it; a grey or blank picture fails here.
    EXPECT_GT(first.foregroundCr - first.backgroundCr, 40);
    EXPECT_GT(first.backgroundLumaDeviation, 60);
    // First and last frame are compared, so a camera repeating one still picture would not pass.
    EXPECT_GT(std::abs(last.centroidX - first.centroidX), 5);  // the figure moves
  }

  // The source scales the camera's frames to what it is asked for; the scene survives.
  source->adaptOutputFormat(320, 240, 30);
  // Frames of the old size may still be on their way after the request. The wait therefore wants
  // more than three further frames and, in the same copy of the list, a last one with the new
  // width.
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
  // Counted once the stop has completed: from here on, even while the capturer is being destroyed,
  // no further frame may reach the renderer.
  const size_t afterStop = renderer->count();
  capturer.reset();
  EXPECT_EQ(renderer->count(), afterStop);
  track->remove(renderer);
}

TEST(CameraCaptureTest, TheSceneSurvivesEncodingOverAPeerConnection) {
  auto factory = std::make_unique<RTCPeerConnectionFactory>();
  Signal signal;
  auto recorderA = std::make_shared<PeerRecorder>(signal);
  auto recorderB = std::make_shared<PeerRecorder>(signal);
  RTCConfiguration configuration;  // no ICE servers: host candidates on loopback only
  configuration.sdpSemantics = RTCSdpSemantics::unifiedPlan;
  const RTCMediaConstraints constraints({}, {{"DtlsSrtpKeyAgreement", "true"}});
  auto a = factory->peerConnection(configuration, constraints, recorderA);
  auto b = factory->peerConnection(configuration, constraints, recorderB);
  ASSERT_TRUE(a && b);

  auto source = factory->videoSource();
  auto track = factory->videoTrack(source, "camera");
  RTCRtpTransceiverInit init;
  init.direction = RTCRtpTransceiverDirection::sendOnly;
  init.streamIds = {"stream"};
  auto transceiver = a->addTransceiver(track, init);
  ASSERT_TRUE(transceiver);
  auto parameters = transceiver->sender()->parameters();
  // Under load the encoder should give up frame rate before picture size; otherwise the 640 by 480
  // check at the far end could fail on a slow machine.
  parameters.degradationPreference = RTCDegradationPreference::maintainResolution;
  ASSERT_EQ(transceiver->sender()->setParameters(parameters), nullptr);

  // The order is fixed: the offer is set on both sides before b can make an answer, and the answer
  // is then set on both sides. Candidates are passed on only afterwards, when both connections
  // have a remote description to add them to.
  const auto offer = description(*a, true);
  ASSERT_EQ(waitForCompletion([&](auto done) { a->setLocalDescription(offer, done); }), nullptr);
  ASSERT_EQ(waitForCompletion([&](auto done) { b->setRemoteDescription(offer, done); }), nullptr);
  const auto answer = description(*b, false);
  ASSERT_EQ(waitForCompletion([&](auto done) { b->setLocalDescription(answer, done); }), nullptr);
  ASSERT_EQ(waitForCompletion([&](auto done) { a->setRemoteDescription(answer, done); }), nullptr);
  ASSERT_TRUE(signal.waitUntil([&] {
    // The exchange is part of the condition, so candidates found while waiting are handed over at
    // the next check. Their completion results are ignored; what counts is that both sides
    // connect.
    for (auto& c : recorderA->takeCandidates()) b->addIceCandidate(c, [](std::exception_ptr) {});
    for (auto& c : recorderB->takeCandidates()) a->addIceCandidate(c, [](std::exception_ptr) {});
    return recorderA->reached(RTCPeerConnectionState::connected) &&
           recorderB->reached(RTCPeerConnectionState::connected);
  })) << "peer connections did not connect on loopback";

  std::shared_ptr<RTCVideoTrack> remote;
  ASSERT_TRUE(signal.waitUntil([&] {
    return recorderB->read([&] {
      // The track list is read through the recorder's read(). If the first track is not video, the
      // cast gives null and the wait goes on.
      if (!recorderB->tracks.empty()) remote = std::dynamic_pointer_cast<RTCVideoTrack>(recorderB->tracks.front());
      return remote != nullptr;
    });
  }));
  auto renderer = std::make_shared<SceneRenderer>(signal);
  // Attached before the camera starts, so the first decoded frames are counted too.
  remote->add(renderer);

  auto capturer = std::make_shared<RTCCameraVideoCapturer>(source);
  const auto camera = RTCCameraVideoCapturer::captureDevices().front();
  ASSERT_EQ(waitForCompletion([&](auto done) { capturer->startCapture(camera, camera->formats()[0], 30, done); }),
            nullptr);
  // A second's worth of decoded frames: the encoder has settled by then.
  ASSERT_TRUE(signal.waitUntil([&] { return renderer->count() >= 30; })) << "no decoded camera frames";
  ASSERT_EQ(waitForCompletion([&](auto done) { capturer->stopCapture(done); }), nullptr);

  // One copy serves all the checks below, even if decoded frames still arrive after the capture
  // has stopped.
  const auto frames = renderer->frames();
  const auto& last = frames.back();
  EXPECT_EQ(last.width, 640);
  EXPECT_EQ(last.height, 480);
  EXPECT_GT(last.foregroundFraction, 0.05);
  // The upper limit catches a picture so damaged by encoding that much of the background is taken
  // for the figure.
  EXPECT_LT(last.foregroundFraction, 0.5);
  // Lower than the 40 asked of unencoded frames, as lossy coding weakens colour.
  EXPECT_GT(last.foregroundCr - last.backgroundCr, 30);
  // Still moving: over a second the figure sways by tens of pixels (any second of its 4-second
  // swing, also one around a turning point).
  double left = last.centroidX, right = last.centroidX;
  // Finds the leftmost and rightmost centre over the whole run, since first and last alone could
  // lie close together when the figure has turned back. Centres of 300, 325 and 302 give a span of
  // 25, which passes, though the ends differ by just 2.
  for (const auto& f : frames) {
    // Without foreground there is no figure whose centre could count, and such a value could widen
    // the span falsely.
    if (f.foregroundFraction == 0) continue;
    left = std::min(left, f.centroidX);
    right = std::max(right, f.centroidX);
  }
  EXPECT_GT(right - left, 20);

  // The renderer is detached while the remote track and its connection are still alive; the
  // connections are closed after that.
  remote->remove(renderer);
  a->close();
  b->close();
  // Everything made by the factory goes before it: locals end in reverse order of declaration.
}

}  // namespace
}  // namespace platform::webrtc
