// The camera capturer over the synthetic cameras: frames of the format's size at the requested
// rate, switching, start failures, stop, completions on the capturer's own thread.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include "platform/avfoundation/AVCaptureDeviceCatalog.h"
#include "platform/avfoundation/AVError.h"
#include "platform/avfoundation/RTCCameraVideoCapturer.h"
#include "platform/avfoundation/ScopedAVCaptureDeviceCatalog.h"
#include "support/SceneStatistics.h"
#include "support/EventLog.h"

namespace platform::webrtc {
namespace {

using avfoundation::AVCaptureDevice;
using avfoundation::AVCaptureDeviceCatalog;
using avfoundation::AVCaptureDeviceFormat;
using avfoundation::AVError;
using namespace std::chrono_literals;

// Plain facts copied out of a frame as it is delivered, so the frame itself need not be kept until
// the test looks at it. Recorder fills it by position, so the order of the fields matters.
struct FrameEvent {
  int width = 0, height = 0;
  int64_t timeStampNs = 0;
  bool nv12 = false;
  // True when the capturer handed to the delegate is the fixture's own; false as well once that
  // capturer has expired.
  bool fromOwnCapturer = false;
  std::thread::id thread;
  // Empty unless Recorder::measure was set when the frame arrived.
  std::optional<platform::testing::SceneStatistics> statistics;
};
// One completion call: the name the test gave it, its error (null for success) and the thread it
// ran on.
struct Marker {
  std::string name;
  std::exception_ptr error;
  std::thread::id thread;
};
using Event = std::variant<FrameEvent, Marker>;

// Records frames and completion markers in the order they happen, and wakes waiters.
class Recorder : public RTCVideoCapturerDelegate, public std::enable_shared_from_this<Recorder> {
 public:
  void capturer(const std::shared_ptr<RTCVideoCapturer>& capturer, const RTCVideoFrame& frame) override {
    FrameEvent e{frame.width(), frame.height(), frame.timeStampNs(),
                 std::dynamic_pointer_cast<RTCNV12Buffer>(frame.buffer()) != nullptr,
                 capturer == expectedCapturer.lock(), std::this_thread::get_id(), std::nullopt};
    // Measured before the event is pushed, so a waiter that sees the frame also sees its
    // statistics.
    if (measure) e.statistics = platform::testing::sceneStatistics(frame);
    push(e);
  }
  RTCCameraVideoCapturer::Completion marker(std::string name) {
    // The completion holds a strong reference to the recorder, so a completion still queued keeps
    // it alive. shared_from_this() needs the recorder to be owned by a shared_ptr, as SetUp makes
    // it.
    return [self = shared_from_this(), name](std::exception_ptr error) {
      self->push(Marker{name, error, std::this_thread::get_id()});
    };
  }
  // Waits (bounded) until pred holds over the events.
  ::testing::AssertionResult waitFor(const std::function<bool(const std::vector<Event>&)>& pred,
                                     pelorix::testing::WaitLimit limit = pelorix::testing::kWaitLimit) {
    return log_.waitUntil(pred, limit);
  }
  std::vector<Event> events() { return log_.events(); }

  // Weak, so that the recorder never prolongs the capturer's life: the tests that release the
  // capturer need the last reference to be their own. Set in SetUp before any start.
  std::weak_ptr<RTCVideoCapturer> expectedCapturer;
  // Atomic because the test thread writes it and the capture thread reads it for each frame.
  std::atomic<bool> measure{false};

 private:
  void push(Event e) { log_.record(std::move(e)); }
  pelorix::testing::EventLog<Event> log_;
};

// Returns the first marker of that name, or null, so a test gives each completion its own name.
// The pointer points into `events` and is good only as long as that vector; `index` is left
// untouched when nothing matches.
const Marker* findMarker(const std::vector<Event>& events, const std::string& name, size_t* index = nullptr) {
  for (size_t i = 0; i < events.size(); ++i) {
    if (auto m = std::get_if<Marker>(&events[i]); m && m->name == name) {
      if (index) *index = i;
      return m;
    }
  }
  return nullptr;
}

// Frames after the marker `after` (or all, for an empty name) and before the marker `before`.
std::vector<FrameEvent> framesBetween(const std::vector<Event>& events, const std::string& after,
                                      const std::string& before = "") {
  // For the log F1, started, F2, F3, stopped, F4 the range "started" to "stopped" gives F2 and F3.
  // A missing `after` gives nothing, a missing `before` runs to the end of the log, and a `before`
  // that comes ahead of `after` gives nothing.
  std::vector<FrameEvent> frames;
  bool in = after.empty();
  for (const auto& e : events) {
    if (auto m = std::get_if<Marker>(&e)) {
      if (m->name == after) in = true;
      if (!before.empty() && m->name == before) break;
    } else if (in) {
      // Event has two alternatives, so what is not a Marker is a FrameEvent and std::get cannot
      // throw.
      frames.push_back(std::get<FrameEvent>(e));
    }
  }
  return frames;
}

// An exception_ptr can be read only by rethrowing it. Null gives the empty string; an exception
// not derived from std::exception passes through and fails the test.
std::string errorText(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class RTCCameraVideoCapturerTest : public ::testing::Test {
 protected:
  // The recorder comes first because the capturer takes it as its delegate. The size check guards
  // the tests' use of devices[0] and devices[1]: when it fails, the test body is not run.
  void SetUp() override {
    recorder = std::make_shared<Recorder>();
    capturer = std::make_shared<RTCCameraVideoCapturer>(recorder);
    recorder->expectedCapturer = capturer;
    devices = RTCCameraVideoCapturer::captureDevices();
    ASSERT_EQ(devices.size(), 2u);
  }
  // Stops a camera the test left running while the recorder still exists. In the tests that moved
  // the capturer away it is already null and this does nothing.
  void TearDown() override { capturer.reset(); }

  ::testing::AssertionResult waitForFrames(const std::string& after, size_t count,
                                           pelorix::testing::WaitLimit bound = pelorix::testing::kWaitLimit) {
    // No frame counts until the marker `after` is in the log, so success also means that this
    // completion has run and findMarker will find it.
    return recorder->waitFor([&](const auto& events) { return framesBetween(events, after).size() >= count; }, bound);
  }
  ::testing::AssertionResult waitForMarker(const std::string& name) {
    return recorder->waitFor([&](const auto& events) { return findMarker(events, name) != nullptr; });
  }

  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<RTCCameraVideoCapturer> capturer;
  std::vector<std::shared_ptr<AVCaptureDevice>> devices;
};

TEST_F(RTCCameraVideoCapturerTest, DeliversNv12FramesOfTheFormatsSizeAtTheRequestedRate) {
  EXPECT_EQ(capturer->preferredOutputPixelFormat(), media::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  const auto& front = devices[1];
  const auto format = front->formats()[0];  // 640x480, 1...30
  capturer->startCapture(front, format, 20, recorder->marker("started"));
  ASSERT_TRUE(waitForFrames("started", 12));
  capturer->stopCapture(recorder->marker("stopped"));
  ASSERT_TRUE(waitForMarker("stopped"));

  const auto events = recorder->events();
  const auto started = findMarker(events, "started");
  ASSERT_TRUE(started);
  EXPECT_FALSE(started->error);
  // The completion must not run on the thread that called startCapture.
  EXPECT_NE(started->thread, std::this_thread::get_id());
  const auto frames = framesBetween(events, "started", "stopped");
  ASSERT_GE(frames.size(), 12u);
  for (const auto& f : frames) {
    EXPECT_EQ(f.width, 640);
    EXPECT_EQ(f.height, 480);
    EXPECT_TRUE(f.nv12);
    EXPECT_TRUE(f.fromOwnCapturer);
    EXPECT_NE(f.thread, std::this_thread::get_id());
  }
  // The rate, judged by the frames' own capture times (steady clock). Never faster than asked;
  // a loaded machine may skip a frame now and then.
  const double seconds = (frames.back().timeStampNs - frames.front().timeStampNs) / 1e9;
  // n frames span n - 1 intervals: 12 frames 50 ms apart last 0.55 s, and 11 / 0.55 is 20. At 20
  // requested, the bounds below are 12 and 22.
  const double rate = (frames.size() - 1) / seconds;
  EXPECT_GT(rate, 20 * 0.6);
  EXPECT_LT(rate, 20 * 1.1);
  // The last frame cannot have been captured later than now, which holds only if its time stamp
  // counts from the steady clock's epoch.
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  EXPECT_LE(frames.back().timeStampNs, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

TEST_F(RTCCameraVideoCapturerTest, FramesShowAMovingFigureInFrontOfTheBackground) {
  // Set before the start, so that every frame carries the statistics dereferenced below without a
  // check.
  recorder->measure = true;
  capturer->startCapture(devices[0], devices[0]->formats()[0], 30, recorder->marker("started"));
  // About half a second of frames: the figure moves a good way in that time.
  ASSERT_TRUE(waitForFrames("started", 15));
  capturer->stopCapture(recorder->marker("stopped"));
  ASSERT_TRUE(waitForMarker("stopped"));
  const auto frames = framesBetween(recorder->events(), "started", "stopped");
  const auto& first = *frames.front().statistics;
  const auto& last = *frames.back().statistics;
  for (const auto* s : {&first, &last}) {
    EXPECT_GT(s->foregroundFraction, 0.05);
    EXPECT_LT(s->foregroundFraction, 0.5);
    // Orange has a high Cr while grey sits near the neutral 128, so the difference tells the
    // figure from the background.
    EXPECT_GT(s->foregroundCr - s->backgroundCr, 40);
    EXPECT_GT(s->backgroundLumaDeviation, 60);
  }
  // Absolute, since the figure may be moving either way when the camera starts.
  EXPECT_GT(std::abs(last.centroidX - first.centroidX), 20);
}

TEST_F(RTCCameraVideoCapturerTest, StartingAgainSwitchesDeviceFormatAndRate) {
  capturer->startCapture(devices[0], devices[0]->formats()[0], 30, recorder->marker("back"));
  // Makes sure the first camera is really delivering, so the next start is a switch with no stop
  // in between.
  ASSERT_TRUE(waitForFrames("back", 2));
  EXPECT_EQ(capturer->activeDevice(), devices[0]);
  const auto hd = devices[1]->formats()[1];  // 1280x720
  capturer->startCapture(devices[1], hd, 15, recorder->marker("front"));
  ASSERT_TRUE(waitForFrames("front", 3));
  EXPECT_EQ(capturer->activeDevice(), devices[1]);
  // Compares pointers: the active format is the very object passed to startCapture, not an equal
  // one.
  EXPECT_EQ(capturer->activeFormat(), hd);
  EXPECT_EQ(capturer->activeFps(), 15);
  const auto events = recorder->events();
  // The "front" completion is the exact boundary: frames logged before it have the old size,
  // frames after it the new one.
  for (const auto& f : framesBetween(events, "back", "front")) EXPECT_EQ(f.width, 640);
  for (const auto& f : framesBetween(events, "front")) {
    EXPECT_EQ(f.width, 1280);
    EXPECT_EQ(f.height, 720);
  }
}

TEST_F(RTCCameraVideoCapturerTest, RefusedStartsCompleteWithTheirErrorAndDeliverNothing) {
  // Its own format and rate are valid, so its absence from the catalogue is the one reason to
  // refuse it.
  auto stranger = AVCaptureDevice::create({"stranger", "Stranger", avfoundation::AVCaptureDevicePosition::front,
                                           avfoundation::AVCaptureDeviceTypeBuiltInWideAngleCamera,
                                           {AVCaptureDeviceFormat::create(320, 240, {{1, 30}})}, false});
  const auto& back = devices[0];
  const struct {
    std::string name;
    std::shared_ptr<AVCaptureDevice> device;
    std::shared_ptr<AVCaptureDeviceFormat> format;
    int fps;
    AVError::Code code;
  } cases[] = {
      {"null device", nullptr, back->formats()[0], 30, AVError::Code::deviceNotAvailable},
      {"device not in catalogue", stranger, stranger->formats()[0], 30, AVError::Code::deviceNotAvailable},
      {"format of another device", back, devices[1]->formats()[0], 30, AVError::Code::formatUnsupported},
      {"null format", back, nullptr, 30, AVError::Code::formatUnsupported},
      {"zero rate", back, back->formats()[0], 0, AVError::Code::frameRateUnsupported},
      {"rate above the format", back, back->formats()[2], 31, AVError::Code::frameRateUnsupported},
  };
  // The starts are issued back to back without waiting, so they also show that a refusal does not
  // hold up the starts behind it.
  for (const auto& c : cases) {
    capturer->startCapture(c.device, c.format, c.fps, recorder->marker(c.name));
  }
  // The last, valid start shows that refused ones left nothing running in between.
  capturer->startCapture(back, back->formats()[3], 60, recorder->marker("60 fps"));
  ASSERT_TRUE(waitForFrames("60 fps", 1));
  // One snapshot is enough: completions come in the order of the starts, so a frame after "60 fps"
  // means that all the refusals are already logged.
  const auto events = recorder->events();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = findMarker(events, c.name);
    ASSERT_TRUE(m);
    try {
      std::rethrow_exception(m->error);
    } catch (const AVError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_FALSE(e.localizedDescription().empty());
    } catch (...) {
      ADD_FAILURE() << "not an AVError";
    }
  }
  // The empty name counts from the beginning of the log, so a frame from any of the refused starts
  // would show up here.
  EXPECT_TRUE(framesBetween(events, "", "60 fps").empty());
  EXPECT_EQ(errorText(findMarker(events, "rate above the format")->error),
            "The frame rate 31 is not supported by the format");
}

TEST_F(RTCCameraVideoCapturerTest, InjectedStartFailureCompletesWithItAndStopsARunningCamera) {
  // `devices` was read in SetUp, before this catalogue was put in place, so the test relies on
  // both offering the same devices.
  avfoundation::ScopedAVCaptureDeviceCatalog catalog(AVCaptureDeviceCatalog::defaultDevices());
  const auto& back = devices[0];
  const auto& front = devices[1];
  catalog.setStartError(front, AVError::make(AVError::Code::unknown, "camera busy"));

  capturer->startCapture(back, back->formats()[0], 30, recorder->marker("back"));
  ASSERT_TRUE(waitForFrames("back", 2));
  capturer->startCapture(front, front->formats()[0], 30, recorder->marker("front"));
  ASSERT_TRUE(waitForMarker("front"));
  EXPECT_EQ(errorText(findMarker(recorder->events(), "front")->error), "camera busy");
  // The switch gave up the back camera before the front one failed, and it is not resumed: nothing
  // is active and the rate reads 0.
  EXPECT_EQ(capturer->activeDevice(), nullptr);
  EXPECT_EQ(capturer->activeFps(), 0);

  // A later start of the failing device fails again; clearing the failure lets it start.
  capturer->startCapture(front, front->formats()[0], 30, recorder->marker("front again"));
  ASSERT_TRUE(waitForMarker("front again"));  // the failure is looked up when the start runs
  catalog.setStartError(front, nullptr);
  capturer->startCapture(front, front->formats()[0], 30, recorder->marker("front cleared"));
  ASSERT_TRUE(waitForFrames("front cleared", 1));
  const auto events = recorder->events();
  EXPECT_EQ(errorText(findMarker(events, "front again")->error), "camera busy");
  // Covers both failed starts; a frame here would mean that the back camera had kept running.
  EXPECT_TRUE(framesBetween(events, "front", "front cleared").empty());
}

TEST_F(RTCCameraVideoCapturerTest, NoFrameAfterStopCompletesAndStopWhenStoppedCompletes) {
  // Stopping a capturer that was never started still calls its completion, with no error.
  capturer->stopCapture(recorder->marker("idle stop"));
  ASSERT_TRUE(waitForMarker("idle stop"));
  EXPECT_FALSE(findMarker(recorder->events(), "idle stop")->error);

  capturer->startCapture(devices[0], devices[0]->formats()[0], 30, recorder->marker("started"));
  ASSERT_TRUE(waitForFrames("started", 3));
  capturer->stopCapture(recorder->marker("stopped"));
  // Start again at another size: every frame between the stop and the restart would be a fault,
  // and frames of the old size after the restart would be too.
  capturer->startCapture(devices[0], devices[0]->formats()[1], 30, recorder->marker("restarted"));
  // Stop and restart were queued together and run in order, so frames after "restarted" imply that
  // "stopped" is logged too.
  ASSERT_TRUE(waitForFrames("restarted", 2));
  const auto events = recorder->events();
  EXPECT_TRUE(framesBetween(events, "stopped", "restarted").empty());
  // The first format is 640 wide and this one 1280, so a leftover frame would give itself away by
  // its width.
  for (const auto& f : framesBetween(events, "restarted")) EXPECT_EQ(f.width, 1280);
  EXPECT_FALSE(findMarker(events, "stopped")->error);
}

TEST_F(RTCCameraVideoCapturerTest, DestructionStopsTheCameraAndCallsPendingCompletions) {
  capturer->startCapture(devices[0], devices[0]->formats()[0], 30, recorder->marker("started"));
  ASSERT_TRUE(waitForFrames("started", 1));
  // The late start must still be queued when the capturer goes. Released from this thread, the
  // capture thread could take the start first (and rightly start), so the capture thread is held in
  // the stop's completion until the start is queued behind it, and the last reference goes there.
  auto queued = std::make_shared<std::promise<void>>();
  // The extra shared_ptr lets the completion drop the last reference: test and completion share
  // one inner pointer, and resetting it empties it for both. The fixture's own pointer is null
  // from here on.
  auto holder = std::make_shared<std::shared_ptr<RTCCameraVideoCapturer>>(std::move(capturer));
  (*holder)->stopCapture(
      [holder, queued = queued->get_future().share(), stopped = recorder->marker("stopped")](std::exception_ptr error) {
          // Bounded, so the capture thread is not held for ever if the test never gets to
          // set_value().
          queued.wait_for(10s);
          // Logged before the reset, because destroying the capturer completes the queued start
          // and "stopped" has to come first in the log.
          stopped(error);
          holder->reset();
      });
  (*holder)->startCapture(devices[0], devices[0]->formats()[0], 30, recorder->marker("late start"));
  // Only now may the stop's completion go on: the late start is queued and the test no longer
  // touches the capturer through holder.
  queued->set_value();
  ASSERT_TRUE(waitForMarker("late start"));
  const auto events = recorder->events();
  ASSERT_TRUE(findMarker(events, "stopped"));
  const auto late = findMarker(events, "late start");
  ASSERT_TRUE(late);
  EXPECT_EQ(errorText(late->error), "The capturer was released");
  // The late start was completed with an error instead of being run, so it delivered no frame
  // either.
  EXPECT_TRUE(framesBetween(events, "stopped").empty());
}

TEST_F(RTCCameraVideoCapturerTest, ReleasingTheCapturerInsideItsOwnCompletionIsSafe) {
  // Shared, so that the promise outlives set_value() even when the test ends right after it.
  auto released = std::make_shared<std::promise<void>>();
  auto done = released->get_future();
  auto weak = std::weak_ptr<RTCCameraVideoCapturer>(capturer);
  auto holder = std::make_shared<std::shared_ptr<RTCCameraVideoCapturer>>(std::move(capturer));
  (*holder)->startCapture(devices[0], devices[0]->formats()[0], 30, [holder, released](std::exception_ptr) mutable {
    holder->reset();  // the last reference goes on the capture thread
    // Set after the reset has returned, so once the future is ready the capturer's destruction is
    // over and `weak` can be checked.
    released->set_value();
  });
  // Drops the test's share, leaving the completion's copy of holder as the one that owns the
  // capturer.
  holder.reset();
  // The time limit turns a destructor that blocks on its own thread into a failure here.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(weak.expired());
}

TEST_F(RTCCameraVideoCapturerTest, HoldsItsDelegateWeakly) {
  capturer->startCapture(devices[0], devices[0]->formats()[0], 30, recorder->marker("started"));
  ASSERT_TRUE(waitForFrames("started", 1));
  std::weak_ptr<Recorder> weakRecorder = recorder;
  recorder.reset();
  // Once a stop has completed no delivery is under way, so nothing but the capturer could hold it.
  auto stopped = std::make_shared<std::promise<void>>();
  auto done = stopped->get_future();
  // Captures just the promise: a completion from marker() would itself hold the recorder and spoil
  // the check.
  capturer->stopCapture([stopped](std::exception_ptr) { stopped->set_value(); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(weakRecorder.expired());
  // Running without a delegate is harmless.
  capturer->startCapture(devices[0], devices[0]->formats()[0], 30);
}

}  // namespace
}  // namespace platform::webrtc
