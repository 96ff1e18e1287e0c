// The in-app screen recorder: the three sample types, their content, start and stop failures,
// and no sample after a stop.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/replaykit/RPRecordingError.h"
#include "platform/replaykit/RPScreenRecorder.h"
#include "support/EventLog.h"

namespace platform::replaykit {
namespace {

using namespace std::chrono_literals;
using media::CMSampleBuffer;

struct Event {
  std::string marker;  // empty for a sample
  std::exception_ptr error;
  std::shared_ptr<CMSampleBuffer> sample;
  RPSampleBufferType type = RPSampleBufferType::video;
  std::thread::id thread;
};

// Records samples and completions in the order they happen. Shared with the callbacks it hands
// out, so late callbacks never reach a destroyed recorder.
class Recording : public std::enable_shared_from_this<Recording> {
 public:
  RPScreenRecorder::Handler handler() {
    return [self = shared_from_this()](const std::shared_ptr<CMSampleBuffer>& sample, RPSampleBufferType type,
                                       std::exception_ptr error) {
      self->push({"", error, sample, type, std::this_thread::get_id()});
    };
  }
  RPScreenRecorder::Completion marker(std::string name) {
    return [self = shared_from_this(), name](std::exception_ptr error) {
      self->push({name, error, nullptr, RPSampleBufferType::video, std::this_thread::get_id()});
    };
  }
  ::testing::AssertionResult waitFor(const std::function<bool(const std::vector<Event>&)>& pred) {
    return log_.waitUntil(pred);
  }
  ::testing::AssertionResult waitForMarker(const std::string& name) {
    return waitFor([&](const auto& events) { return index(events, name) >= 0; });
  }
  std::vector<Event> events() { return log_.events(); }
  static int index(const std::vector<Event>& events, const std::string& name) {
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].marker == name) return int(i);
    }
    return -1;
  }
  // Samples of a type after the marker `after`.
  static std::vector<Event> samples(const std::vector<Event>& events, RPSampleBufferType type,
                                    const std::string& after) {
    std::vector<Event> found;
    for (size_t i = size_t(std::max(0, index(events, after))); i < events.size(); ++i) {
      if (events[i].sample && events[i].type == type) found.push_back(events[i]);
    }
    return found;
  }

 private:
  void push(Event e) { log_.record(std::move(e)); }
  pelorix::testing::EventLog<Event> log_;
};

std::string errorText(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class RPScreenRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override { recording = std::make_shared<Recording>(); }
  void TearDown() override {
    // The recorder is process-wide: leave it as it was found.
    auto done = std::make_shared<Recording>();
    recorder.setStartError(nullptr);
    recorder.setStopError(nullptr);
    recorder.stopCapture(done->marker("teardown"));
    EXPECT_TRUE(done->waitForMarker("teardown"));
    recorder.setScreen({});
  }
  bool waitForSamples(const std::string& after, int video, int app, int mic) {
    return recording->waitFor([&](const auto& events) {
      return int(Recording::samples(events, RPSampleBufferType::video, after).size()) >= video &&
             int(Recording::samples(events, RPSampleBufferType::audioApp, after).size()) >= app &&
             int(Recording::samples(events, RPSampleBufferType::audioMic, after).size()) >= mic;
    });
  }

  RPScreenRecorder& recorder = RPScreenRecorder::shared();
  std::shared_ptr<Recording> recording;
};

// Mean of the absolute sample values and the number of rising zero crossings of one channel.
std::pair<double, int> toneMeasures(const CMSampleBuffer& sample, uint32_t channel) {
  const auto& format = *sample.audioStreamBasicDescription();
  const auto* pcm = reinterpret_cast<const int16_t*>(sample.dataBuffer().data());
  double energy = 0;
  int crossings = 0;
  for (size_t i = 0; i < sample.numSamples(); ++i) {
    const int16_t v = pcm[i * format.channelsPerFrame + channel];
    energy += std::abs(v);
    if (i > 0 && pcm[(i - 1) * format.channelsPerFrame + channel] < 0 && v >= 0) ++crossings;
  }
  return {energy / sample.numSamples(), crossings};
}

TEST_F(RPScreenRecorderTest, DeliversVideoAppAudioAndMicrophoneSamples) {
  recorder.setScreen({360, 640, media::kCVPixelFormatType_32BGRA, 30, 6});
  recorder.startCapture(recording->handler(), recording->marker("started"));
  ASSERT_TRUE(waitForSamples("started", 10, 5, 5));
  EXPECT_TRUE(recorder.isRecording());
  const auto events = recording->events();
  const auto& started = events[size_t(Recording::index(events, "started"))];
  EXPECT_FALSE(started.error);
  EXPECT_NE(started.thread, std::this_thread::get_id());

  const auto video = Recording::samples(events, RPSampleBufferType::video, "started");
  for (const auto& e : video) {
    EXPECT_FALSE(e.error);
    EXPECT_NE(e.thread, std::this_thread::get_id());
    const auto& sample = *e.sample;
    EXPECT_EQ(sample.mediaType(), media::kCMMediaType_Video);
    EXPECT_EQ(sample.numSamples(), 1u);
    ASSERT_TRUE(sample.imageBuffer());
    EXPECT_EQ(sample.imageBuffer()->width(), 360);
    EXPECT_EQ(sample.imageBuffer()->height(), 640);
    EXPECT_EQ(sample.imageBuffer()->pixelFormatType(), media::kCVPixelFormatType_32BGRA);
    EXPECT_EQ(sample.attachment(RPVideoSampleOrientationKey), media::CMAttachmentValue(int64_t{6}));
  }
  // Real-time pacing, by the samples' presentation times: never faster than the screen's rate (a busy
  // machine may make it slower).
  const double span =
      video.back().sample->presentationTimeStamp().seconds() - video.front().sample->presentationTimeStamp().seconds();
  const double rate = (video.size() - 1) / span;
  EXPECT_GT(rate, 30 * 0.2);
  EXPECT_LT(rate, 30 * 1.1);
  // The screen changes between frames: the picture moves.
  auto pixels = [](const Event& e) {
    const auto& buffer = *e.sample->imageBuffer();
    return std::vector<uint8_t>(buffer.baseAddress(), buffer.baseAddress() + buffer.bytesPerRow() * buffer.height());
  };
  EXPECT_NE(pixels(video.front()), pixels(video.back()));

  const struct {
    RPSampleBufferType type;
    double rate;
    uint32_t channels;
    double toneHz;
  } audio[] = {{RPSampleBufferType::audioApp, 44100, 2, 440}, {RPSampleBufferType::audioMic, 48000, 1, 1000}};
  for (const auto& a : audio) {
    SCOPED_TRACE(int(a.type));
    for (const auto& e : Recording::samples(events, a.type, "started")) {
      const auto& sample = *e.sample;
      EXPECT_EQ(sample.mediaType(), media::kCMMediaType_Audio);
      EXPECT_FALSE(sample.imageBuffer());
      ASSERT_TRUE(sample.audioStreamBasicDescription());
      EXPECT_EQ(sample.audioStreamBasicDescription()->sampleRate, a.rate);
      EXPECT_EQ(sample.audioStreamBasicDescription()->channelsPerFrame, a.channels);
      EXPECT_EQ(sample.numSamples(), 1024u);
      EXPECT_EQ(sample.dataBuffer().size(), 1024u * a.channels * 2);
      // A tone of the expected pitch, with energy on every channel.
      for (uint32_t channel = 0; channel < a.channels; ++channel) {
        const auto [energy, crossings] = toneMeasures(sample, channel);
        EXPECT_GT(energy, 3000);
        EXPECT_NEAR(crossings, a.toneHz * 1024 / a.rate, 1.5);
      }
    }
  }
}

TEST_F(RPScreenRecorderTest, Nv12ScreensAndDefaultOrientation) {
  recorder.setScreen({321, 200, media::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 60, 1});
  recorder.startCapture(recording->handler(), recording->marker("started"));
  ASSERT_TRUE(waitForSamples("started", 2, 0, 0));
  const auto video = Recording::samples(recording->events(), RPSampleBufferType::video, "started");
  const auto& buffer = *video.front().sample->imageBuffer();
  EXPECT_EQ(buffer.pixelFormatType(), media::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  EXPECT_EQ(buffer.planeCount(), 2u);
  EXPECT_EQ(buffer.width(), 321);
  EXPECT_EQ(video.front().sample->attachment(RPVideoSampleOrientationKey), media::CMAttachmentValue(int64_t{1}));

  // Out-of-range settings are clamped instead of refused.
  recorder.setScreen({0, 100000, media::kCVPixelFormatType_OneComponent8, NAN, 3});
  const auto screen = recorder.screen();
  EXPECT_EQ(screen.width, 16);
  EXPECT_EQ(screen.height, 4096);
  EXPECT_EQ(screen.pixelFormat, media::kCVPixelFormatType_32BGRA);
  EXPECT_EQ(screen.framesPerSecond, 30);
}

TEST_F(RPScreenRecorderTest, StopEndsDeliveryAndReleasesTheHandler) {
  recorder.startCapture(recording->handler(), recording->marker("started"));
  ASSERT_TRUE(waitForSamples("started", 2, 1, 1));
  recorder.stopCapture(recording->marker("stopped"));
  // A second recording shows when the first one's samples stopped.
  auto second = std::make_shared<Recording>();
  recorder.startCapture(second->handler(), recording->marker("restarted"));
  ASSERT_TRUE(recording->waitForMarker("restarted"));
  ASSERT_TRUE(second->waitFor([](const auto& events) { return events.size() >= 3; }));
  const auto events = recording->events();
  const int stopped = Recording::index(events, "stopped");
  ASSERT_GE(stopped, 0);
  EXPECT_FALSE(events[size_t(stopped)].error);
  for (size_t i = size_t(stopped); i < events.size(); ++i) EXPECT_FALSE(events[i].sample) << i;
  // The first handler was dropped: only this test and the marker callbacks still hold the recording.
  std::weak_ptr<Recording> weak = recording;
  recording.reset();
  EXPECT_TRUE(weak.expired());
}

TEST_F(RPScreenRecorderTest, StartAndStopFailures) {
  recorder.setStartError(RPRecordingError::make(RPRecordingError::Code::userDeclined, "declined"));
  recorder.startCapture(recording->handler(), recording->marker("declined"));
  ASSERT_TRUE(recording->waitForMarker("declined"));
  EXPECT_FALSE(recorder.isRecording());
  recorder.setStartError(nullptr);

  recorder.startCapture(nullptr, recording->marker("no handler"));
  recorder.stopCapture(recording->marker("idle stop"));
  recorder.startCapture(recording->handler(), recording->marker("started"));
  recorder.startCapture(recording->handler(), recording->marker("second start"));
  ASSERT_TRUE(recording->waitForMarker("second start"));
  EXPECT_TRUE(recorder.isRecording());

  recorder.setStopError(RPRecordingError::make(RPRecordingError::Code::failed, "stop failed"));
  recorder.stopCapture(recording->marker("failed stop"));
  ASSERT_TRUE(recording->waitForMarker("failed stop"));
  EXPECT_FALSE(recorder.isRecording());  // the recording ends all the same

  const auto events = recording->events();
  auto error = [&](const std::string& name) { return events[size_t(Recording::index(events, name))].error; };
  EXPECT_EQ(errorText(error("declined")), "declined");
  EXPECT_EQ(errorText(error("no handler")), "No capture handler was given");
  EXPECT_FALSE(error("idle stop"));
  EXPECT_FALSE(error("started"));
  try {
    std::rethrow_exception(error("second start"));
  } catch (const RPRecordingError& e) {
    EXPECT_EQ(e.code(), RPRecordingError::Code::recordingInProgress);
  } catch (...) {
    ADD_FAILURE() << "not an RPRecordingError";
  }
  EXPECT_EQ(errorText(error("failed stop")), "stop failed");
  // Nothing was delivered before the successful start.
  for (int i = 0; i < Recording::index(events, "started"); ++i) EXPECT_FALSE(events[size_t(i)].sample);
}

}  // namespace
}  // namespace platform::replaykit
