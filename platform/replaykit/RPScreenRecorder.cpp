/*
 * Produces a synthetic screen recording: generated video frames plus two sine tones, handed to the
 * capture handler as sample buffers. startCapture() and stopCapture() only post work to a
 * CaptureThread, where the Session installs or clears a ticker; each tick asks three pacers which
 * streams are due and delivers those. The screen settings, the preset errors and the recording
 * flag are shared with calling threads and guarded by the session's mutex, while everything else
 * in the session stays on the recorder's thread and needs no lock.
 */
#include "platform/replaykit/RPScreenRecorder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <vector>

#include "platform/avfoundation/SyntheticScene.h"
#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/media/CaptureThread.h"
#include "platform/media/RealTimePacer.h"
#include "platform/replaykit/RPRecordingError.h"

namespace platform::replaykit {

using media::CaptureThread;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kAudioFramesPerBuffer = 1024;
// The loop looks for due samples this often.
constexpr double kTickSeconds = 0.005;

// Counts nanoseconds over a timescale of 1'000'000'000, so 1.5 s on the steady clock becomes
// 1500000000/1000000000. Video and both audio streams use it, which puts their timestamps on one
// timeline.
media::CMTime steadyTime(SteadyClock::time_point time) {
  return {std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count(), 1'000'000'000};
}

// A sample stream paced in real time: due() answers once per period, skipping what it missed
// rather than bunching up.
struct Pacer {
  platform::media::RealTimePacer clock;

  void start(double seconds, SteadyClock::time_point now) {
    const auto period = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
    clock = platform::media::RealTimePacer(period, period);
    clock.restart(now);
  }
  bool due(SteadyClock::time_point now) { return clock.take(now); }
};

// A continuous sine tone cut into 16-bit PCM buffers.
struct Tone {
  media::AudioStreamBasicDescription format;
  double frequency = 0;
  // Carried from one buffer to the next, so the wave continues across the seam instead of jumping
  // back to zero and clicking.
  double phase = 0;

  std::vector<uint8_t> next() {
    std::vector<int16_t> samples(size_t(kAudioFramesPerBuffer) * format.channelsPerFrame);
    const double step = 2 * std::numbers::pi * frequency / format.sampleRate;
    for (int frame = 0; frame < kAudioFramesPerBuffer; ++frame) {
      // Peaks at 8192, a quarter of the 16-bit range, so the cast cannot overflow.
      const auto value = static_cast<int16_t>(std::lround(8192 * std::sin(phase)));
      for (uint32_t channel = 0; channel < format.channelsPerFrame; ++channel) {
        // Samples are interleaved: with two channels, frame 3 fills indexes 6 and 7 with the same
        // value.
        samples[size_t(frame) * format.channelsPerFrame + channel] = value;
      }
      // For 440 Hz at 44100 the step is about 0.0627 radians. Wrapping at a full turn keeps the
      // phase small, so precision does not fade in a long recording.
      phase = std::fmod(phase + step, 2 * std::numbers::pi);
    }
    std::vector<uint8_t> bytes(samples.size() * sizeof(int16_t));
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
  }
};

// Forces settings into a range the session can run with: a width of 0 becomes 16 and 5000 becomes
// 4096. The finite check comes first because std::clamp would pass NaN through, and the lower
// limit of 1 fps keeps the frame period 1 / fps bounded. An unlisted pixel format falls back to
// 32BGRA.
RPScreenRecorder::Screen clamped(RPScreenRecorder::Screen screen) {
  screen.width = std::clamp(screen.width, 16, 4096);
  screen.height = std::clamp(screen.height, 16, 4096);
  screen.framesPerSecond =
      std::isfinite(screen.framesPerSecond) ? std::clamp(screen.framesPerSecond, 1.0, 120.0) : 30.0;
  const bool supported = screen.pixelFormat == media::kCVPixelFormatType_32BGRA ||
                         screen.pixelFormat == media::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange ||
                         screen.pixelFormat == media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
  if (!supported) screen.pixelFormat = media::kCVPixelFormatType_32BGRA;
  return screen;
}

}  // namespace

struct RPScreenRecorder::Session {
  mutable platform::Mutex mutex;
  Screen screen GUARDED_BY(mutex);
  std::exception_ptr startError GUARDED_BY(mutex);
  std::exception_ptr stopError GUARDED_BY(mutex);
  bool recording GUARDED_BY(mutex) = false;

  // Used on the recorder's thread only.
  Handler handler;
  std::unique_ptr<avfoundation::SyntheticScene> scene;
  // The copy of `screen` taken at start. Delivery reads it without the lock, and a setScreen()
  // during a recording shows only from the next start.
  Screen active;
  SteadyClock::time_point startTime;
  Pacer video, app, mic;
  Tone appTone{{44100, media::kAudioFormatLinearPCM, 2, 16}, 440};
  Tone micTone{{48000, media::kAudioFormatLinearPCM, 1, 16}, 1000};

  void start(const std::shared_ptr<Session>& self, Handler newHandler, const Completion& completion) {
    std::exception_ptr error;
    {
      std::lock_guard lock(mutex);
      // The order decides which error is reported: a running recording outranks a missing handler,
      // and both outrank the preset start error. None of these branches touches the running
      // session's handler or pacers.
      if (recording) {
        error = RPRecordingError::make(RPRecordingError::Code::recordingInProgress, "A recording is already in progress");
      } else if (!newHandler) {
        error = RPRecordingError::make(RPRecordingError::Code::failedToStart, "No capture handler was given");
      } else if (startError) {
        error = startError;
      } else {
        recording = true;
        active = screen;
      }
    }
    // Completions run after the lock is released, so they may call isRecording() or setScreen(),
    // which take the same mutex.
    if (error) {
      if (completion) completion(error);
      return;
    }
    handler = std::move(newHandler);
    // The scene is kept between recordings and rebuilt only for a new size; frame rate and pixel
    // format are applied per frame.
    if (!scene || scene->width() != active.width || scene->height() != active.height) {
      scene = std::make_unique<avfoundation::SyntheticScene>(active.width, active.height);
    }
    startTime = SteadyClock::now();
    video.start(1.0 / active.framesPerSecond, startTime);
    // One buffer's playing time is the period: 1024 frames last about 23.2 ms at 44100 Hz and 21.3
    // ms at 48000 Hz.
    app.start(kAudioFramesPerBuffer / appTone.format.sampleRate, startTime);
    mic.start(kAudioFramesPerBuffer / micTone.format.sampleRate, startTime);
    // The 5 ms tick is shorter than the smallest period clamped() permits, 8.3 ms at 120 fps. The
    // weak pointer keeps the ticker from owning the session.
    CaptureThread::setTicker(kTickSeconds, [weakSelf = std::weak_ptr<Session>(self)] {
      if (auto session = weakSelf.lock()) session->tick();
    });
    if (completion) completion(nullptr);
  }

  void stop(const Completion& completion) {
    // Must come before the handler is dropped, because the deliver methods call it without
    // checking for null.
    CaptureThread::clearTicker();
    std::exception_ptr error;
    {
      std::lock_guard lock(mutex);
      // The preset stop error is reported only if a recording was running; stopping while idle
      // completes with null. The flag is cleared either way, so a new start is possible after a
      // failed stop.
      if (recording) error = stopError;
      recording = false;
    }
    handler = nullptr;
    if (completion) completion(error);
  }

  void tick() {
    const auto now = SteadyClock::now();
    if (video.due(now)) deliverVideo(now);
    if (app.due(now)) deliverAudio(appTone, RPSampleBufferType::audioApp, now);
    if (mic.due(now)) deliverAudio(micTone, RPSampleBufferType::audioMic, now);
  }

  void deliverVideo(SteadyClock::time_point now) {
    // The scene is drawn for the seconds elapsed since start, whereas the sample's timestamp below
    // is the steady clock's own reading.
    auto pixels = scene->pixelBuffer(std::chrono::duration<double>(now - startTime).count(), active.pixelFormat);
    std::shared_ptr<const media::CMVideoFormatDescription> description;
    std::shared_ptr<media::CMSampleBuffer> sample;
    // A failure here drops this one frame without telling the handler; the recording goes on with
    // the next due frame.
    if (!pixels || media::CMVideoFormatDescription::createForImageBuffer(pixels, &description) != media::noErr) return;
    const media::CMSampleTimingInfo timing{media::CMTime::fromSeconds(1.0 / active.framesPerSecond, 1'000'000'000),
                                           steadyTime(now), media::CMTime::invalid()};
    if (media::CMSampleBuffer::createReadyWithImageBuffer(pixels, description, timing, &sample) != media::noErr) return;
    sample->setAttachment(RPVideoSampleOrientationKey, active.orientation);
    handler(sample, RPSampleBufferType::video, nullptr);
  }

  void deliverAudio(Tone& tone, RPSampleBufferType type, SteadyClock::time_point now) {
    // The duration is that of a single audio frame, 1/44100 s for the app tone, not of the whole
    // 1024-frame buffer.
    const media::CMSampleTimingInfo timing{media::CMTime{1, static_cast<int32_t>(tone.format.sampleRate)},
                                           steadyTime(now), media::CMTime::invalid()};
    std::shared_ptr<media::CMSampleBuffer> sample;
    if (media::CMSampleBuffer::createReadyWithAudioData(tone.format, tone.next(), timing, &sample) != media::noErr) {
      return;
    }
    handler(sample, type, nullptr);
  }
};

RPScreenRecorder& RPScreenRecorder::shared() {
  static RPScreenRecorder recorder;
  return recorder;
}

RPScreenRecorder::RPScreenRecorder()
    : session_(std::make_shared<Session>()), thread_(std::make_unique<CaptureThread>("screen-recorder")) {}

RPScreenRecorder::~RPScreenRecorder() = default;

void RPScreenRecorder::startCapture(Handler handler, Completion completion) {
  // The task shares ownership of the session, so it stays valid however long it waits in the
  // queue. The lambda is mutable so that the handler can be moved out of it.
  thread_->post([session = session_, handler = std::move(handler), completion = std::move(completion)]() mutable {
    session->start(session, std::move(handler), completion);
  });
}

void RPScreenRecorder::stopCapture(Completion completion) {
  thread_->post([session = session_, completion = std::move(completion)] { session->stop(completion); });
}

// Turns true only when the posted start has run, so it can still be false right after
// startCapture() returns.
bool RPScreenRecorder::isRecording() const {
  std::lock_guard lock(session_->mutex);
  return session_->recording;
}

RPScreenRecorder::Screen RPScreenRecorder::screen() const {
  std::lock_guard lock(session_->mutex);
  return session_->screen;
}

void RPScreenRecorder::setScreen(Screen screen) {
  std::lock_guard lock(session_->mutex);
  session_->screen = clamped(screen);
}

// Stays in force for each later start until replaced; a null pointer lets starts succeed again.
void RPScreenRecorder::setStartError(std::exception_ptr error) {
  std::lock_guard lock(session_->mutex);
  session_->startError = std::move(error);
}

void RPScreenRecorder::setStopError(std::exception_ptr error) {
  std::lock_guard lock(session_->mutex);
  session_->stopError = std::move(error);
}

}  // namespace platform::replaykit
