#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/avfoundation/AVCaptureDevice.h"

namespace platform::avfoundation {

inline const std::string AVMediaTypeVideo = "vide";
inline const std::string AVMediaTypeDepthData = "dpth";
inline const std::string AVMediaTypeMetadata = "meta";

// The cameras of the catalogue of the given types (in the catalogue's order) at a position
// (unspecified: any). Taken when made; any thread.
class AVCaptureDeviceDiscoverySession {
 public:
  static AVCaptureDeviceDiscoverySession discoverySession(const std::vector<AVCaptureDeviceType>& deviceTypes,
                                                          const std::string& mediaType,
                                                          AVCaptureDevicePosition position);
  const std::vector<std::shared_ptr<AVCaptureDevice>>& devices() const { return devices_; }

 private:
  std::vector<std::shared_ptr<AVCaptureDevice>> devices_;
};

}  // namespace platform::avfoundation
