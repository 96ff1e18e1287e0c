// Video sources, local video tracks and renderers, frame buffers, and the audio session.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "LoopbackHelpers.h"
#include "platform/avfoundation/SyntheticScene.h"
#include "platform/webrtc/RTCAudioSession.h"
#include "platform/webrtc/RTCPeerConnectionFactory.h"

namespace platform::webrtc {
namespace {

using testing::Signal;
using testing::SizeRecorder;
using testing::syntheticFrame;

class VideoTrackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory = std::make_unique<RTCPeerConnectionFactory>();
    source = factory->videoSource();
    track = factory->videoTrack(source, "local");
    capturer = std::make_shared<RTCVideoCapturer>(source);
  }
  void TearDown() override {
    track.reset();
    source.reset();
    factory.reset();
  }
  // Frames reach a local track's renderers synchronously, on the pushing thread. Capture times
  // advance 40 ms per frame, so a 30 fps limit never drops one.
  void push(int width, int height, int n = 0) {
    auto frame = syntheticFrame(width, height, n);
    timeNs += 40'000'000;
    source->capturer(capturer, RTCVideoFrame(frame.buffer(), frame.rotation(), timeNs));
  }
  int64_t timeNs = 1'000'000'000;

  Signal signal;
  std::unique_ptr<RTCPeerConnectionFactory> factory;
  std::shared_ptr<RTCVideoSource> source;
  std::shared_ptr<RTCVideoTrack> track;
  std::shared_ptr<RTCVideoCapturer> capturer;
};

TEST_F(VideoTrackTest, RendererGetsFramesAtTheirSizeAndTheSourceScalesOnRequest) {
  auto renderer = std::make_shared<SizeRecorder>(signal);
  track->add(renderer);
  track->add(renderer);  // a second add changes nothing
  push(320, 240);
  EXPECT_EQ(renderer->frames(), 1);
  EXPECT_EQ(renderer->lastFrameSize(), (RTCSize{320, 240}));

  const struct {
    int inW, inH, outW, outH;
  } cases[] = {{1280, 720, 640, 360}, {720, 1280, 360, 640}, {640, 360, 640, 360}};
  source->adaptOutputFormat(640, 360, 30);
  int n = 1;
  for (const auto& c : cases) {
    push(c.inW, c.inH, n);
    n += 10;
    EXPECT_EQ(renderer->lastFrameSize(), (RTCSize{double(c.outW), double(c.outH)})) << c.inW << "x" << c.inH;
  }
  EXPECT_EQ(renderer->sizes().front(), (RTCSize{320, 240}));
  track->remove(renderer);
  const int before = renderer->frames();
  push(320, 240, 100);
  EXPECT_EQ(renderer->frames(), before);
}

// A source that nothing constrains sends every frame at its own size and rate (it skips the
// adapter); once a sink asks for fewer pixels or frames, or the capturer for an output format,
// frames are scaled and dropped again, and when the ask goes away they pass untouched once more.
TEST_F(VideoTrackTest, SinkWantsScaleAndDropFramesOnlyWhileSomethingAsks) {
  auto renderer = std::make_shared<SizeRecorder>(signal);
  const struct {
    const char* name;
    RTCVideoSinkWants wants;
    bool formatRequest;  // the capturer asks for at most 640x360 at 30 fps first
    int frameIntervalMs;
    int delivered;  // of 10 frames of 1280x720
    RTCSize size;
  } cases[] = {
      {"unconstrained, 1 ms apart", {}, false, 1, 10, {1280, 720}},
      {"pixel budget of a quarter", {.maxPixelCount = 1280 * 720 / 4}, false, 40, 10, {640, 360}},
      {"10 fps", {.maxFramerate = 10}, false, 20, 2, {1280, 720}},
      {"asked back to no limit", {}, false, 1, 10, {1280, 720}},
      {"output format request", {}, true, 40, 10, {640, 360}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.formatRequest) source->adaptOutputFormat(640, 360, 30);
    track->add(renderer, c.wants);
    const int before = renderer->frames();
    for (int i = 0; i < 10; ++i) {
      auto frame = syntheticFrame(1280, 720, i);
      timeNs += int64_t{c.frameIntervalMs} * 1'000'000;
      source->capturer(capturer, RTCVideoFrame(frame.buffer(), frame.rotation(), timeNs));
    }
    // Frames reach a local track's renderers on the pushing thread: the count is final here.
    if (c.delivered == 10) {
      EXPECT_EQ(renderer->frames() - before, 10);
    } else {
      EXPECT_NEAR(renderer->frames() - before, c.delivered, 1);
    }
    EXPECT_EQ(renderer->lastFrameSize(), c.size);
  }
  track->remove(renderer);
}

TEST_F(VideoTrackTest, RenderersAreHeldWeaklyAndShouldReceiveGatesFrames) {
  auto kept = std::make_shared<SizeRecorder>(signal);
  auto dropped = std::make_shared<SizeRecorder>(signal);
  track->add(kept);
  track->add(dropped);
  dropped.reset();  // the track must not keep it alive or call it
  push(160, 120);
  EXPECT_EQ(kept->frames(), 1);

  EXPECT_TRUE(track->shouldReceive());
  track->setShouldReceive(false);
  push(160, 120, 1);
  EXPECT_EQ(kept->frames(), 1);
  track->setShouldReceive(false);
  track->setShouldReceive(true);
  push(160, 120, 2);
  EXPECT_EQ(kept->frames(), 2);
}

TEST_F(VideoTrackTest, Nv12FramesArriveAndConvertToI420) {
  auto renderer = std::make_shared<SizeRecorder>(signal);
  track->add(renderer);
  auto nv12 = RTCNV12Buffer::create(64, 48);
  for (int y = 0; y < 48; ++y) std::fill_n(nv12->mutableDataY() + y * nv12->strideY(), 64, uint8_t(200));
  for (int y = 0; y < 24; ++y) std::fill_n(nv12->mutableDataUV() + y * nv12->strideUV(), 64, uint8_t(128));
  source->capturer(capturer, RTCVideoFrame(nv12, RTCVideoRotation::rotation90, 1'000'000));
  EXPECT_EQ(renderer->frames(), 1);
  EXPECT_EQ(renderer->sizes().back(), (RTCSize{48, 64}));  // rotation applied to the reported size

  auto i420 = nv12->toI420();
  EXPECT_EQ(i420->width(), 64);
  EXPECT_EQ(i420->dataY()[10 * i420->strideY() + 10], 200);
  EXPECT_EQ(i420->dataU()[0], 128);
  EXPECT_EQ(i420->mutableDataY(), nullptr);  // converted buffers are read-only views
  auto copy = RTCI420Buffer::create(2, 2, i420->dataY(), i420->strideY(), i420->dataU(), i420->strideU(), i420->dataV(),
                                    i420->strideV());
  EXPECT_EQ(copy->dataY()[0], 200);
  EXPECT_NE(copy->mutableDataY(), nullptr);
}

// A renderer that keeps the last frame it was given until told to let go.
class FrameKeeper : public RTCVideoRenderer {
 public:
  void setSize(RTCSize) override {}
  void renderFrame(const std::optional<RTCVideoFrame>& frame) override {
    std::lock_guard lock(mutex_);
    if (frame) kept_ = frame;
  }
  std::optional<RTCVideoFrame> kept() {
    std::lock_guard lock(mutex_);
    return kept_;
  }
  void letGo() {
    std::lock_guard lock(mutex_);
    kept_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<RTCVideoFrame> kept_;
};

// A buffer knows whether a frame handed to libwebrtc still holds its pixels, and the synthetic
// scene's pool draws over a buffer only once nothing there does: a frame a renderer keeps stays
// as it was drawn.
TEST_F(VideoTrackTest, PooledBuffersAreDrawnOverOnlyOnceLibwebrtcLetsGo) {
  auto keeper = std::make_shared<FrameKeeper>();
  track->add(keeper);
  auto nv12 = RTCNV12Buffer::create(64, 48);
  EXPECT_TRUE(nv12->holdsPixelsAlone());
  timeNs += 40'000'000;
  source->capturer(capturer, RTCVideoFrame(nv12, RTCVideoRotation::rotation0, timeNs));
  ASSERT_TRUE(keeper->kept());
  EXPECT_FALSE(nv12->holdsPixelsAlone());
  keeper->letGo();
  EXPECT_TRUE(nv12->holdsPixelsAlone());
  EXPECT_TRUE(nv12->holdsPixelsAlone());  // asking leaves the count as it was
  EXPECT_FALSE(RTCNV12Buffer::create(2, 2, nv12->dataY(), nv12->strideY(), nv12->dataUV(), nv12->strideUV())
                   ->holdsPixelsAlone());  // not one it can ask about: never reused

  avfoundation::SyntheticScene scene(64, 48);
  std::vector<uint8_t> wantY(64 * 48), wantUV(64 * 24);
  scene.renderNV12(0.5, wantY.data(), 64, wantUV.data(), 64);
  auto first = scene.nv12Buffer(0.5);
  const uint8_t* firstPixels = first->dataY();
  timeNs += 40'000'000;
  source->capturer(capturer, RTCVideoFrame(first, RTCVideoRotation::rotation0, timeNs));
  first.reset();  // back in the pool, while the renderer still holds its pixels
  EXPECT_EQ(scene.pooledNV12Buffers(), 1u);
  auto second = scene.nv12Buffer(2.0);
  const uint8_t* secondPixels = second->dataY();
  EXPECT_NE(secondPixels, firstPixels);
  auto kept = keeper->kept();
  ASSERT_TRUE(kept);
  auto i420 = kept->buffer()->toI420();
  ASSERT_TRUE(i420);
  int differing = 0;
  for (int y = 0; y < 48; ++y) differing += std::memcmp(i420->dataY() + y * i420->strideY(), &wantY[y * 64], 64) != 0;
  EXPECT_EQ(differing, 0) << "the kept frame was drawn over";
  kept.reset();
  i420.reset();
  keeper->letGo();
  second.reset();
  auto third = scene.nv12Buffer(3.0);
  EXPECT_TRUE(third->dataY() == firstPixels || third->dataY() == secondPixels) << "a pooled buffer is reused";
  track->remove(keeper);
}

TEST_F(VideoTrackTest, BadFramesAreDropped) {
  auto renderer = std::make_shared<SizeRecorder>(signal);
  track->add(renderer);
  source->capturer(capturer, RTCVideoFrame(nullptr, RTCVideoRotation::rotation0, 0));
  source->adaptOutputFormat(0, 0, 0);  // ignored
  source->adaptOutputFormat(-1, 100, 30);
  push(8, 8);
  EXPECT_EQ(renderer->frames(), 1);
}

TEST(RTCAudioSessionTest, ConfigurationNeedsTheLockAndIsKept) {
  auto& session = RTCAudioSession::sharedInstance();
  RTCAudioSessionConfiguration configuration;
  configuration.category = "AVAudioSessionCategoryPlayback";
  configuration.mode = "AVAudioSessionModeSpokenAudio";
  EXPECT_NE(session.setConfiguration(configuration, true), nullptr);  // not locked
  const auto activations = session.activationCount();
  session.lockForConfiguration();
  EXPECT_EQ(session.setConfiguration(configuration, true), nullptr);
  session.unlockForConfiguration();
  EXPECT_EQ(session.category(), "AVAudioSessionCategoryPlayback");
  EXPECT_EQ(session.mode(), "AVAudioSessionModeSpokenAudio");
  EXPECT_TRUE(session.isActive());
  EXPECT_EQ(session.activationCount(), activations + 1);
  session.unlockForConfiguration();  // not held: no effect
  session.lockForConfiguration();
  EXPECT_EQ(session.setActive(false), nullptr);
  session.unlockForConfiguration();
  EXPECT_FALSE(session.isActive());
}

}  // namespace
}  // namespace platform::webrtc
