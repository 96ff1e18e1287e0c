#pragma once

#include <exception>
#include <map>
#include <string>
#include <memory>
#include <vector>

#include "platform/avfoundation/AVCaptureDevice.h"

namespace platform::avfoundation {

// The cameras of the process, in the framework's order. By default a back wide-angle camera
// ("camera.back.wide") and a front TrueDepth camera that also delivers depth
// ("camera.front.truedepth"), each with the formats 640x480, 1280x720 and 1920x1080 at 1...30 fps
// and a 1920x1080 format at 1...60 fps, all NV12 full range. The same device and format objects
// are handed out on every call, so formats compare equal across calls.
//
// Tests replace the catalogue for a while with ScopedAVCaptureDeviceCatalog. Every method may be
// called from any thread.
class AVCaptureDeviceCatalog {
 public:
  static std::vector<std::shared_ptr<AVCaptureDevice>> devices();
  // The device with that unique id in the current catalogue; null when there is none.
  static std::shared_ptr<AVCaptureDevice> deviceWithUniqueID(const std::string& uniqueID);
  // Whether the device (the same object) is in the current catalogue.
  static bool contains(const std::shared_ptr<AVCaptureDevice>& device);
  // The failure a start of this device reports (injected by a test); null when it starts.
  static std::exception_ptr startError(const std::shared_ptr<AVCaptureDevice>& device);

  // The default cameras (the same objects on every call).
  static const std::vector<std::shared_ptr<AVCaptureDevice>>& defaultDevices();
  // The formats every default camera has, as new objects: 640x480, 1280x720 and 1920x1080 at
  // 1...30 fps, then 1920x1080 at 1...60 fps.
  static std::vector<std::shared_ptr<AVCaptureDeviceFormat>> makeDefaultFormats();

 private:
  friend class ScopedAVCaptureDeviceCatalog;
  struct Contents {
    std::vector<std::shared_ptr<AVCaptureDevice>> devices;
    std::map<std::shared_ptr<AVCaptureDevice>, std::exception_ptr> startErrors;
  };
  // The catalogue in force, guarded by the catalogue's mutex. Starts as the default cameras.
  static Contents& current();
  // Installs new contents and gives back the ones they replace.
  static Contents exchange(Contents contents);
  static void setStartError(const std::shared_ptr<AVCaptureDevice>& device, std::exception_ptr error);
};

}  // namespace platform::avfoundation
