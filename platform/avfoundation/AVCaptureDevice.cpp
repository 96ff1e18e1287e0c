#include "platform/avfoundation/AVCaptureDevice.h"

#include <algorithm>

namespace platform::avfoundation {

std::shared_ptr<AVCaptureDevice> AVCaptureDevice::create(Properties properties) {
  std::erase(properties.formats, nullptr);
  return std::shared_ptr<AVCaptureDevice>(new AVCaptureDevice(std::move(properties)));
}

bool AVCaptureDevice::hasFormat(const std::shared_ptr<AVCaptureDeviceFormat>& format) const {
  if (!format) return false;
  return std::find(properties_.formats.begin(), properties_.formats.end(), format) != properties_.formats.end();
}

std::string AVCaptureDevice::description() const {
  return "<AVCaptureDevice [" + properties_.localizedName + "][" + properties_.uniqueID + "]>";
}

}  // namespace platform::avfoundation
