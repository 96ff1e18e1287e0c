#pragma once

#include <memory>
#include <mutex>

#include "OlvexPelorixCallModule/internal/provider/capturer/DepthCameraCapturer.h"
#include "Pelorix/Support/Loggable.h"
#include "Pelorix/Track/Capturers/BufferCapturer.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "platform/avfoundation/AVCaptureDevicePosition.h"
#include "platform/avfoundation/AVCaptureSession.h"
#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/promises/Promise.h"

namespace olvex::callmodule {

// The provider's camera: owns the published track's buffer capturer and, while the camera runs, a
// DepthCameraCapturer whose frames it hands to that buffer capturer (time-stamped at delivery,
// rotation 0). The owner (the provider) holds this object, and this object its camera; the camera's
// frame callback refers back to it weakly, so releasing this object stops and releases the camera.
//
// Threads: the accessors and switchCameraPosition() may be called from any thread (a switch
// reconfigures the running session on the caller's thread); startCapture() and stopCapture() do
// their work on the main queue and resolve there.
class CustomFilterCapturer : public std::enable_shared_from_this<CustomFilterCapturer>, public pelorix::sdk::Loggable {
 public:
  explicit CustomFilterCapturer(std::shared_ptr<pelorix::sdk::BufferCapturer> capturer);
  // Stops a camera still running (its capture session stops asynchronously).
  ~CustomFilterCapturer() override;

  // The position the next switch starts from (front at first).
  platform::avfoundation::AVCaptureDevicePosition position() const;
  void setPosition(platform::avfoundation::AVCaptureDevicePosition position);
  // The preset of each new camera (1280x720 at first).
  platform::avfoundation::AVCaptureSessionPreset cameraResolution() const;
  void setCameraResolution(platform::avfoundation::AVCaptureSessionPreset preset);
  // The running camera; null while stopped.
  std::shared_ptr<DepthCameraCapturer> frameReader() const;
  std::shared_ptr<pelorix::sdk::BufferCapturer> capturer() const;
  void setCapturer(std::shared_ptr<pelorix::sdk::BufferCapturer> capturer);
  // The track that the buffer capturer feeds (set by publishFiltredCamTrack()).
  std::shared_ptr<pelorix::sdk::LocalVideoTrack> track() const;
  void setTrack(std::shared_ptr<pelorix::sdk::LocalVideoTrack> track);

  // Toggles between front and back camera on the running session; nothing while stopped. A
  // configuration failure is logged (the camera then delivers nothing).
  void switchCameraPosition();
  // Start the buffer capturer and a new camera; both resolve with true. A camera whose
  // configuration fails is logged and not started.
  platform::promises::Promise<bool> startCapture();
  platform::promises::Promise<bool> stopCapture();

 private:
  mutable platform::Mutex mutex_;
  platform::avfoundation::AVCaptureDevicePosition position_ GUARDED_BY(mutex_) =
      platform::avfoundation::AVCaptureDevicePosition::front;
  platform::avfoundation::AVCaptureSessionPreset cameraResolution_ GUARDED_BY(mutex_) =
      platform::avfoundation::AVCaptureSessionPreset1280x720;
  std::shared_ptr<DepthCameraCapturer> frameReader_ GUARDED_BY(mutex_);
  std::shared_ptr<pelorix::sdk::BufferCapturer> capturer_ GUARDED_BY(mutex_);
  std::shared_ptr<pelorix::sdk::LocalVideoTrack> track_ GUARDED_BY(mutex_);
};

}  // namespace olvex::callmodule

namespace pelorix::sdk {
class LocalParticipant;
}

namespace olvex::callmodule {

// Creates the camera's buffer-fed track "local-ios" (1920x1080 at 15 fps at most), starts
// publishing it through the local participant (the publish waits for the first frame, so the camera
// is started after this returns) and answers the pipeline over its buffer capturer; null when the
// track has no buffer capturer. The publish's outcome reaches no caller: a failure is logged.
std::shared_ptr<CustomFilterCapturer> publishFiltredCamTrack(const std::shared_ptr<pelorix::sdk::LocalParticipant>& localParticipant);

}  // namespace olvex::callmodule
