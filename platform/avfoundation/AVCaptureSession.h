#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/avfoundation/AVCaptureOutput.h"
#include "platform/dispatch/ThreadAnnotations.h"

namespace platform::media {
class CaptureThread;
}

namespace platform::avfoundation {

using AVCaptureSessionPreset = std::string;
inline const AVCaptureSessionPreset AVCaptureSessionPreset640x480 = "AVCaptureSessionPreset640x480";
inline const AVCaptureSessionPreset AVCaptureSessionPreset1280x720 = "AVCaptureSessionPreset1280x720";
inline const AVCaptureSessionPreset AVCaptureSessionPreset1920x1080 = "AVCaptureSessionPreset1920x1080";

// One moment of camera data, as the running session renders it or a test injects it.
struct AVCaptureFrame {
  // 32-bit BGRA.
  std::shared_ptr<media::CVPixelBuffer> video;
  // A depth (DepthFloat32, metres) or disparity map; null: none this time.
  std::shared_ptr<media::CVPixelBuffer> depth;
  bool videoDropped = false;
  bool depthDropped = false;
  bool face = true;
};

// A capture session: one camera input, the video, depth and metadata outputs, a preset. Running, it
// renders the synthetic scene (SyntheticScene) at the preset's size on its own capture thread, at
// the camera's active frame rate (30 fps unless set), with a depth map when the camera delivers
// depth and a depth output is attached, and hands each moment to deliver().
//
// deliver() is also the frame injector for tests: it routes one frame exactly as the running
// session does. Video goes to the video output's synchroniser when one lives (with the depth and
// metadata of the moment, for those outputs of the synchroniser that are in the session), else to
// the video output's sample-buffer delegate; both on their own queues. Without an input or a video
// output nothing is delivered.
//
// Every method may be called from any thread. Configuration (begin/commit) is not a lock here:
// each change is atomic on its own, and a frame in delivery sees the outputs of one moment.
class AVCaptureSession : public std::enable_shared_from_this<AVCaptureSession> {
 public:
  static std::shared_ptr<AVCaptureSession> create();
  ~AVCaptureSession();

  void beginConfiguration();
  void commitConfiguration();
  // Nesting depth of begin/commit; 0 when not configuring.
  int configurationDepth() const;

  AVCaptureSessionPreset sessionPreset() const;
  void setSessionPreset(AVCaptureSessionPreset preset);
  // The frame size of a preset (1280x720 for an unknown one).
  static std::pair<int, int> dimensionsOfPreset(const AVCaptureSessionPreset& preset);

  bool isMultitaskingCameraAccessSupported() const { return true; }
  bool isMultitaskingCameraAccessEnabled() const;
  void setMultitaskingCameraAccessEnabled(bool enabled);

  std::vector<std::shared_ptr<AVCaptureDeviceInput>> inputs() const;
  std::vector<std::shared_ptr<AVCaptureOutput>> outputs() const;
  void addInput(const std::shared_ptr<AVCaptureDeviceInput>& input);
  void removeInput(const std::shared_ptr<AVCaptureDeviceInput>& input);
  // False for a null output or one already in the session.
  bool canAddOutput(const std::shared_ptr<AVCaptureOutput>& output) const;
  void addOutput(const std::shared_ptr<AVCaptureOutput>& output);
  void removeOutput(const std::shared_ptr<AVCaptureOutput>& output);

  void startRunning();
  void stopRunning();
  bool isRunning() const;

  void deliver(const AVCaptureFrame& frame);

 private:
  AVCaptureSession() = default;
  void tick();

  mutable platform::Mutex mutex_;
  int configuring_ GUARDED_BY(mutex_) = 0;
  AVCaptureSessionPreset preset_ GUARDED_BY(mutex_) = AVCaptureSessionPreset1280x720;
  bool multitasking_ GUARDED_BY(mutex_) = false;
  std::vector<std::shared_ptr<AVCaptureDeviceInput>> inputs_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<AVCaptureOutput>> outputs_ GUARDED_BY(mutex_);
  std::unique_ptr<media::CaptureThread> thread_ GUARDED_BY(mutex_);
  double startSeconds_ GUARDED_BY(mutex_) = 0;
};

}  // namespace platform::avfoundation
