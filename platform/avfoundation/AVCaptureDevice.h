#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/avfoundation/AVCaptureDeviceFormat.h"
#include "platform/avfoundation/AVCaptureDevicePosition.h"
#include "platform/avfoundation/AVCaptureDeviceType.h"

namespace platform::avfoundation {

// A camera of the device: identity, position, kind and capture formats. Immutable, shared; safe
// to read from any thread. Cameras come from the catalogue (AVCaptureDeviceCatalog); tests make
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

 private:
  explicit AVCaptureDevice(Properties properties) : properties_(std::move(properties)) {}
  Properties properties_;
};

}  // namespace platform::avfoundation
