/*
 * Filters the catalogue's cameras by type and position once, so a later change of the catalogue
 * does not alter a result already handed out.
 */
#include "platform/avfoundation/AVCaptureDeviceDiscoverySession.h"

#include <algorithm>

#include "platform/avfoundation/AVCaptureDeviceCatalog.h"

namespace platform::avfoundation {

AVCaptureDeviceDiscoverySession AVCaptureDeviceDiscoverySession::discoverySession(
    const std::vector<AVCaptureDeviceType>& deviceTypes, const std::string& mediaType,
    AVCaptureDevicePosition position) {
  AVCaptureDeviceDiscoverySession session;
  // Another media type, depth included, gives an empty list.
  if (mediaType != AVMediaTypeVideo) return session;
  for (const auto& device : AVCaptureDeviceCatalog::devices()) {
    // An empty list of types matches no camera, whereas an unspecified position matches both back
    // and front.
    const bool typeMatches =
        std::find(deviceTypes.begin(), deviceTypes.end(), device->deviceType()) != deviceTypes.end();
    const bool positionMatches =
        position == AVCaptureDevicePosition::unspecified || device->position() == position;
    if (typeMatches && positionMatches) session.devices_.push_back(device);
  }
  return session;
}

}  // namespace platform::avfoundation
