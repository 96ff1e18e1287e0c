#pragma once
// The capturer of a camera track: drives one camera through the WebRTC camera capturer, whose frames
// go straight to the track's video source. Chooses the camera by position, the capture format by size
// and frame rate, clamps the rate to the format, and asks the source to scale to the requested size
// when the format differs from it.
//
// A start that fails after the base step (no camera, no format, no frame-rate range, camera error)
// rejects with the error and puts the capture state back to stopped, so the next start (an unmute of
// the track) tries the camera again and reports its error instead of answering false while dark.
//
// Threads: start/stop/switch steps run on the capturer's queue; every query to the WebRTC framework
// runs on the WebRTC queue; `device`, `options` and `dimensions` may be read from any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Pelorix/Track/Capturers/VideoCapturer.h"
#include "Pelorix/Types/Options/CameraCaptureOptions.h"
#include "platform/avfoundation/AVCaptureDevice.h"
#include "platform/avfoundation/AVCaptureDeviceFormat.h"
#include "platform/avfoundation/AVCaptureDevicePosition.h"
#include "platform/avfoundation/RTCCameraVideoCapturer.h"
#include "platform/dispatch/ThreadAnnotations.h"

namespace pelorix::sdk {

// ".unspecified", ".back", ".front"; "unknown" for any other number.
std::string toString(platform::avfoundation::AVCaptureDevicePosition position);

// A format's frame-rate range as whole numbers: from the smaller of 0 and every minimum to the larger
// of 0 and every maximum (0...0 without ranges).
struct FpsRange {
    int lower = 0;
    int upper = 0;
    bool operator==(const FpsRange&) const = default;
    std::string description() const { return std::to_string(lower) + "..." + std::to_string(upper); }
};
FpsRange fpsRange(const platform::avfoundation::AVCaptureDeviceFormat& format);

class CameraCapturer : public VideoCapturer {
public:
    using Position = platform::avfoundation::AVCaptureDevicePosition;
    using Device = platform::avfoundation::AVCaptureDevice;

    // Makes the WebRTC camera capturer (on the WebRTC queue; not callable from it) with the
    // destination as its delegate.
    CameraCapturer(std::weak_ptr<platform::webrtc::RTCVideoCapturerDelegate> delegate, CameraCaptureOptions options);

    std::shared_ptr<platform::webrtc::RTCVideoCapturer> capturer() const override { return capturer_; }

    // The camera that runs; none before it has started and after it has stopped.
    std::shared_ptr<Device> device() const;
    void setDevice(std::shared_ptr<Device> device);
    // The running camera's position.
    std::optional<Position> position() const;
    CameraCaptureOptions options() const;
    void setOptions(const CameraCaptureOptions& options);

    Promise<bool> startCapture() override;
    Promise<bool> stopCapture() override;
    // To the back camera when the front one runs, else to the front one; fails with TrackError.state
    // "Camera position unknown" when the running camera has no position.
    Promise<bool> switchCameraPosition();
    // Stops, takes the position into the options and starts (also a stopped capturer).
    Promise<bool> setCameraPosition(Position position);
    // Awaitable forms: resume the caller on the capturer's queue with the promise's result, or
    // throw its error there.
    auto switchCameraPositionAwaitable() { return switchCameraPosition().resumeOn(queue()); }
    auto setCameraPositionAwaitable(Position position) { return setCameraPosition(position).resumeOn(queue()); }
    Promise<bool> switchCameraPositionBridged() { return switchCameraPosition(); }
    Promise<bool> setCameraPositionBridged(Position position) { return setCameraPosition(position); }

    // The cameras, in the framework's order (fetched on the WebRTC queue).
    static std::vector<std::shared_ptr<Device>> captureDevices();
    // Whether there is a front and a back camera.
    static bool canSwitchPosition();

private:
    Promise<bool> startDevice();

    const std::shared_ptr<platform::webrtc::RTCCameraVideoCapturer> capturer_;
    mutable platform::Mutex fieldsMutex_;  // guards device_ and options_
    std::shared_ptr<Device> device_ GUARDED_BY(fieldsMutex_);
    CameraCaptureOptions options_ GUARDED_BY(fieldsMutex_);
};

}  // namespace pelorix::sdk
