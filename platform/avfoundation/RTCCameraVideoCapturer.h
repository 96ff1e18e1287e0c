#pragma once
// The WebRTC framework's camera capturer, over the synthetic cameras of this folder.

#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "platform/avfoundation/AVCaptureDevice.h"
#include "platform/media/PixelFormat.h"
#include "platform/webrtc/RTCVideoCapturer.h"

namespace platform::media {
class CaptureThread;
}

namespace platform::webrtc {

// Runs one camera at a time and hands its frames to the delegate (held weakly, usually an
// RTCVideoSource) with capturer(self, frame). Make it with std::make_shared.
//
// Threads: every method may be called from any thread. Start and stop are carried out in order
// on the capturer's own thread, which also calls the completion handlers (never on the caller's
// thread) and delivers the frames: NV12 buffers (RTCNV12Buffer) of the format's size, rotation 0,
// capture times on the steady clock in nanoseconds, at the requested rate in real time.
//
// Starting while running switches to the new device, format and rate. A start that fails
// (device not in the catalogue, format not the device's, rate not positive or above the format's
// ranges, or a failure injected into the catalogue) completes with an AVError or the injected
// error and leaves the capturer stopped: nothing is delivered. After stop's completion no frame
// is delivered. Destruction stops the camera: no frame follows it, starts still queued complete
// with an error, stops still queued complete, and the thread then ends. (The capturer is held
// while a frame is delivered, so its last reference may also go on its own thread; the queued
// completions then run there after the destructor has returned.)
class RTCCameraVideoCapturer : public RTCVideoCapturer {
 public:
  // Null on success, else the error.
  using Completion = std::function<void(std::exception_ptr error)>;

  explicit RTCCameraVideoCapturer(std::weak_ptr<RTCVideoCapturerDelegate> delegate);
  ~RTCCameraVideoCapturer() override;

  // The cameras of the catalogue, in the framework's order.
  static std::vector<std::shared_ptr<avfoundation::AVCaptureDevice>> captureDevices();
  // The device's formats, in the framework's order; empty for a null device.
  static std::vector<std::shared_ptr<avfoundation::AVCaptureDeviceFormat>> supportedFormats(
      const std::shared_ptr<avfoundation::AVCaptureDevice>& device);

  // The format of the delivered buffers: NV12 full range ('420f').
  media::OSType preferredOutputPixelFormat() const;

  void startCapture(const std::shared_ptr<avfoundation::AVCaptureDevice>& device,
                    const std::shared_ptr<avfoundation::AVCaptureDeviceFormat>& format, int fps,
                    Completion completion = {});
  void stopCapture(Completion completion = {});

  // What runs now (set on the capturer's thread once a start has succeeded, cleared by a stop or a
  // failed start); readable from any thread.
  std::shared_ptr<avfoundation::AVCaptureDevice> activeDevice() const;
  std::shared_ptr<avfoundation::AVCaptureDeviceFormat> activeFormat() const;
  int activeFps() const;

 private:
  // What the capturer's thread works on; shared with the thread's steps so that they never need
  // the capturer object itself (it may be released on that thread).
  struct Session;

  std::shared_ptr<Session> session_;
  // Last member: destroyed first, so its remaining commands still see the rest of the object.
  std::unique_ptr<media::CaptureThread> thread_;
};

}  // namespace platform::webrtc
