#pragma once
// The in-app screen recorder, over a synthetic screen.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "platform/media/CMSampleBuffer.h"
#include "platform/media/PixelFormat.h"
#include "platform/replaykit/RPSampleBufferType.h"

namespace platform::media {
class CaptureThread;
}

namespace platform::replaykit {

// Records the app's screen and sound: while recording, a thread of the recorder's own calls the
// handler with sample buffers of three types, in real time (steady clock):
// - video: one sample wrapping a CVPixelBuffer of the synthetic screen (the moving scene of
//   platform/avfoundation) in the screen's pixel format, with the screen's orientation attached
//   under RPVideoSampleOrientationKey, at the screen's frame rate;
// - audioApp: 1024 frames of 44.1 kHz stereo 16-bit PCM (a 440 Hz tone), about 43 per second;
// - audioMic: 1024 frames of 48 kHz mono 16-bit PCM (a 1 kHz tone), about 47 per second.
// Presentation times are steady-clock seconds (timescale 1e9). The handler's error argument is
// always null here.
//
// Threads: every method may be called from any thread. Starts and stops are carried out in order
// on the recorder's thread, which also calls the completions and the handler; after a stop's
// completion the handler is not called again and is released.
//
// Failures: a start while recording, a start without a handler, or a start failure injected with
// setStartError() completes with an RPRecordingError (or the injected error) and changes nothing.
// A stop while not recording completes without error. A stop failure injected with setStopError()
// is reported to the stop's completion; the recording ends all the same.
class RPScreenRecorder {
 public:
  using Handler = std::function<void(const std::shared_ptr<media::CMSampleBuffer>& sampleBuffer,
                                     RPSampleBufferType type, std::exception_ptr error)>;
  using Completion = std::function<void(std::exception_ptr error)>;

  // The synthetic screen the recorder shows. Takes effect at the next start.
  struct Screen {
    int width = 750;
    int height = 1334;
    // 32-bit BGRA or NV12 (either range).
    media::OSType pixelFormat = media::kCVPixelFormatType_32BGRA;
    double framesPerSecond = 30;
    // Image orientation number attached to every video sample (1 = up).
    int64_t orientation = 1;
    bool operator==(const Screen&) const = default;
  };

  // The one recorder of the process.
  static RPScreenRecorder& shared();

  void startCapture(Handler handler, Completion completion = {});
  void stopCapture(Completion completion = {});
  bool isRecording() const;

  Screen screen() const;
  // Sizes are clamped to 16...4096 and the rate to 1...120; an unsupported pixel format falls
  // back to BGRA.
  void setScreen(Screen screen);
  // For tests: the error of every later start / stop until cleared with null.
  void setStartError(std::exception_ptr error);
  void setStopError(std::exception_ptr error);

  ~RPScreenRecorder();
  RPScreenRecorder(const RPScreenRecorder&) = delete;
  RPScreenRecorder& operator=(const RPScreenRecorder&) = delete;

 private:
  RPScreenRecorder();
  struct Session;
  std::shared_ptr<Session> session_;
  std::unique_ptr<media::CaptureThread> thread_;
};

}  // namespace platform::replaykit
