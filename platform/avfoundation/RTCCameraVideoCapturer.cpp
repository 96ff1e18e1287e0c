/*
 * Turns start and stop requests from any thread into steps on one capture thread, where a ticker
 * renders synthetic NV12 frames and passes them to the delegate. startCapture() and stopCapture()
 * only post; Session does the work there and holds the state. The device, format, rate and owner
 * sit under its mutex because other threads read or set them, while the scene and start time stay
 * on the capture thread and need no lock. A request's outcome is known only once its completion
 * runs.
 */
#include "platform/avfoundation/RTCCameraVideoCapturer.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/avfoundation/AVCaptureDeviceCatalog.h"
#include "platform/avfoundation/AVError.h"
#include "platform/avfoundation/SyntheticScene.h"
#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/media/CaptureThread.h"
#include "platform/webrtc/RTCVideoFrame.h"
#include "platform/webrtc/RTCVideoFrameBuffer.h"

namespace platform::webrtc {

using avfoundation::AVCaptureDevice;
using avfoundation::AVCaptureDeviceCatalog;
using avfoundation::AVCaptureDeviceFormat;
using avfoundation::AVError;
using media::CaptureThread;
using SteadyClock = std::chrono::steady_clock;

struct RTCCameraVideoCapturer::Session {
  mutable platform::Mutex mutex;
  // Set by the first start; frames are delivered in the owner's name.
  std::weak_ptr<RTCCameraVideoCapturer> owner GUARDED_BY(mutex);
  // Atomic because the destructor sets it on whichever thread drops the capturer, while check()
  // reads it on the capture thread without the mutex.
  std::atomic<bool> released{false};

  std::shared_ptr<AVCaptureDevice> device GUARDED_BY(mutex);
  std::shared_ptr<AVCaptureDeviceFormat> format GUARDED_BY(mutex);
  int fps GUARDED_BY(mutex) = 0;

  // Used on the capturer's thread only.
  std::unique_ptr<avfoundation::SyntheticScene> scene;
  SteadyClock::time_point startTime;

  // Returns the first error found, or null when the start may go ahead. The order matters: the
  // device is checked before hasFormat() is called on it, and the format before its maxFrameRate()
  // is read. With a maximum of 30, a rate of 30 passes while 0 and 31 fail.
  std::exception_ptr check(const std::shared_ptr<AVCaptureDevice>& newDevice,
                           const std::shared_ptr<AVCaptureDeviceFormat>& newFormat, int newFps) const {
    if (released) return AVError::make(AVError::Code::unknown, "The capturer was released");
    if (!AVCaptureDeviceCatalog::contains(newDevice)) {
      return AVError::make(AVError::Code::deviceNotAvailable, "The capture device is not available");
    }
    if (!newDevice->hasFormat(newFormat)) {
      return AVError::make(AVError::Code::formatUnsupported, "The format is not one of the capture device's formats");
    }
    if (newFps <= 0 || newFps > newFormat->maxFrameRate()) {
      return AVError::make(AVError::Code::frameRateUnsupported,
                           "The frame rate " + std::to_string(newFps) + " is not supported by the format");
    }
    return AVCaptureDeviceCatalog::startError(newDevice);
  }

  // Must run on the capture thread: the ticker calls name no thread, and scene has no lock. self
  // is passed in so that the ticker can hold a weak reference to this object.
  void start(const std::shared_ptr<Session>& self, const std::shared_ptr<AVCaptureDevice>& newDevice,
             const std::shared_ptr<AVCaptureDeviceFormat>& newFormat, int newFps, const Completion& completion) {
    if (auto error = check(newDevice, newFormat, newFps)) {
      // A failed start also ends a capture already running, before the completion is called, so
      // the handler finds activeFps() at 0.
      stop();
      if (completion) completion(error);
      return;
    }
    const auto size = newFormat->dimensions();
    // Building a scene paints its whole background, so a restart at the same size, say with only
    // the rate changed, keeps the old scene and its buffer pool.
    if (!scene || scene->width() != size.width || scene->height() != size.height) {
      scene = std::make_unique<avfoundation::SyntheticScene>(size.width, size.height);
    }
    // Scene time counts from here, so each successful start begins with the figure in the middle
    // of its swing.
    startTime = SteadyClock::now();
    {
      std::lock_guard lock(mutex);
      device = newDevice;
      format = newFormat;
      fps = newFps;
    }
    // check() has ruled out a zero rate; 30 fps gives a period of about 0.033 s.
    CaptureThread::setTicker(1.0 / newFps, [weakSelf = std::weak_ptr<Session>(self)] {
      if (auto session = weakSelf.lock()) session->deliverFrame();
    });
    if (completion) completion(nullptr);
  }

  void stop() {
    CaptureThread::clearTicker();
    std::lock_guard lock(mutex);
    device.reset();
    format.reset();
    fps = 0;
  }

  void deliverFrame() {
    std::shared_ptr<RTCCameraVideoCapturer> capturer;
    {
      // The lock is let go before the delegate is called, so a delegate may ask for activeFps()
      // without meeting a lock this thread still holds.
      std::lock_guard lock(mutex);
      capturer = owner.lock();
    }
    if (!capturer || !scene) return;
    auto delegate = capturer->delegate();
    if (!delegate) return;
    const auto now = SteadyClock::now();
    auto buffer = scene->nv12Buffer(std::chrono::duration<double>(now - startTime).count());
    // The time stamp is the clock's own reading, not the time since the start that drives the
    // scene, so a restart does not set it back to zero.
    const int64_t timeStampNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    delegate->capturer(capturer, RTCVideoFrame(std::move(buffer), RTCVideoRotation::rotation0, timeStampNs));
  }
};

RTCCameraVideoCapturer::RTCCameraVideoCapturer(std::weak_ptr<RTCVideoCapturerDelegate> delegate)
    : RTCVideoCapturer(std::move(delegate)),
      session_(std::make_shared<Session>()),
      thread_(std::make_unique<CaptureThread>("camera-capture")) {}

RTCCameraVideoCapturer::~RTCCameraVideoCapturer() {
  // Starts still queued fail; the thread then ends (thread_ is destroyed before session_).
  session_->released = true;
}

std::vector<std::shared_ptr<AVCaptureDevice>> RTCCameraVideoCapturer::captureDevices() {
  return AVCaptureDeviceCatalog::devices();
}

std::vector<std::shared_ptr<AVCaptureDeviceFormat>> RTCCameraVideoCapturer::supportedFormats(
    const std::shared_ptr<AVCaptureDevice>& device) {
  return device ? device->formats() : std::vector<std::shared_ptr<AVCaptureDeviceFormat>>{};
}

media::OSType RTCCameraVideoCapturer::preferredOutputPixelFormat() const {
  return media::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
}

void RTCCameraVideoCapturer::startCapture(const std::shared_ptr<AVCaptureDevice>& device,
                                          const std::shared_ptr<AVCaptureDeviceFormat>& format, int fps,
                                          Completion completion) {
  auto session = session_;
  {
    std::lock_guard lock(session->mutex);
    // Without a shared_ptr owning the capturer there is no self, the owner stays empty and
    // deliverFrame() drops every tick.
    if (auto self = weak_from_this().lock(); self && session->owner.expired()) {
      session->owner = std::static_pointer_cast<RTCCameraVideoCapturer>(self);
    }
  }
  thread_->post([session, device, format, fps, completion = std::move(completion)] {
    session->start(session, device, format, fps, completion);
  });
}

void RTCCameraVideoCapturer::stopCapture(Completion completion) {
  thread_->post([session = session_, completion = std::move(completion)] {
    session->stop();
    if (completion) completion(nullptr);
  });
}

// Each getter locks on its own, so reading all three during a switch can mix the old device with
// the new rate.
std::shared_ptr<AVCaptureDevice> RTCCameraVideoCapturer::activeDevice() const {
  std::lock_guard lock(session_->mutex);
  return session_->device;
}

std::shared_ptr<AVCaptureDeviceFormat> RTCCameraVideoCapturer::activeFormat() const {
  std::lock_guard lock(session_->mutex);
  return session_->format;
}

int RTCCameraVideoCapturer::activeFps() const {
  std::lock_guard lock(session_->mutex);
  return session_->fps;
}

}  // namespace platform::webrtc
