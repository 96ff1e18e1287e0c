#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/avfoundation/AVCaptureDeviceFormat.h"
#include "platform/avfoundation/AVCaptureDevicePosition.h"
#include "platform/avfoundation/AVCaptureDeviceType.h"
#include "platform/dispatch/ThreadAnnotations.h"

namespace platform::avfoundation {

// A camera of the device: identity, position, kind and capture formats, fixed at creation; beside
// them the configuration a locked client may change (the active minimum frame duration), guarded
// by the device's mutex. Shared; every method may be called from any thread. Cameras come from the catalogue (AVCaptureDeviceCatalog); tests make
// their own with create().
class AVCaptureDevice {
 public:
  struct Properties {
    std::string uniqueID;
    std::string localizedName;
    AVCaptureDevicePosition position = AVCaptureDevicePosition::unspecified;
    AVCaptureDeviceType deviceType = AVCaptureDeviceTypeBuiltInWideAngleCamera;
    // Formats in the order the framework reports them.
    std::vector<std::shared_ptr<AVCaptureDeviceFormat>> formats;
    // Whether the camera also delivers depth maps (a TrueDepth camera does).
    bool deliversDepth = false;
  };

  static std::shared_ptr<AVCaptureDevice> create(Properties properties);

  const std::string& uniqueID() const { return properties_.uniqueID; }
  const std::string& localizedName() const { return properties_.localizedName; }
  AVCaptureDevicePosition position() const { return properties_.position; }
  const AVCaptureDeviceType& deviceType() const { return properties_.deviceType; }
  const std::vector<std::shared_ptr<AVCaptureDeviceFormat>>& formats() const { return properties_.formats; }
  bool deliversDepth() const { return properties_.deliversDepth; }
  // Whether the format is one of this camera's (the same object).
  bool hasFormat(const std::shared_ptr<AVCaptureDeviceFormat>& format) const;

  // "<AVCaptureDevice [Front Camera][camera.front.truedepth]>" (name and unique id),
  // for log lines.
  std::string description() const;

  // Configuration lock. Gives false and sets `error` when a failure was injected (setLockError);
  // the lock is advisory and not exclusive here.
  bool lockForConfiguration(std::exception_ptr* error = nullptr);
  void unlockForConfiguration();
  // For tests: every later lockForConfiguration() fails with this error (null: locks succeed).
  void setLockError(std::exception_ptr error);
  // The depth format that goes with the active video format: a depth camera's 640x360
  // DisparityFloat32 format at 1...30 fps; null for a camera without depth.
  std::shared_ptr<AVCaptureDeviceFormat> activeDepthDataFormat() const;
  // Invalid until set: the camera then runs at 30 fps.
  media::CMTime activeVideoMinFrameDuration() const;
  void setActiveVideoMinFrameDuration(media::CMTime duration);

 private:
  explicit AVCaptureDevice(Properties properties) : properties_(std::move(properties)) {}
  Properties properties_;
  mutable platform::Mutex mutex_;
  std::exception_ptr lockError_ GUARDED_BY(mutex_);
  media::CMTime minFrameDuration_ GUARDED_BY(mutex_) = media::CMTime::invalid();
  // Set by create() before the device is shared, read-only after: needs no lock.
  std::shared_ptr<AVCaptureDeviceFormat> depthFormat_;
};

}  // namespace platform::avfoundation
