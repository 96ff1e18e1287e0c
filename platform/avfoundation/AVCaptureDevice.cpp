/*
 * Builds a camera from its properties and answers questions about it. create() finishes the format
 * list and the depth format before anyone else holds the object, so both are read without a lock.
 * The lock error and the minimum frame duration can change later and go through mutex_.
 */
#include "platform/avfoundation/AVCaptureDevice.h"

#include <algorithm>

namespace platform::avfoundation {

std::shared_ptr<AVCaptureDevice> AVCaptureDevice::create(Properties properties) {
  // Null formats are removed here so that readers of formats() can dereference the entries without
  // a check.
  std::erase(properties.formats, nullptr);
  auto device = std::shared_ptr<AVCaptureDevice>(new AVCaptureDevice(std::move(properties)));
  if (device->deliversDepth()) {
    device->depthFormat_ = AVCaptureDeviceFormat::create(640, 360, {{1, 30}}, media::kCVPixelFormatType_DisparityFloat32);
  }
  return device;
}

bool AVCaptureDevice::hasFormat(const std::shared_ptr<AVCaptureDeviceFormat>& format) const {
  if (!format) return false;
  return std::find(properties_.formats.begin(), properties_.formats.end(), format) != properties_.formats.end();
}

std::string AVCaptureDevice::description() const {
  return "<AVCaptureDevice [" + properties_.localizedName + "][" + properties_.uniqueID + "]>";
}

bool AVCaptureDevice::lockForConfiguration(std::exception_ptr* error) {
  std::lock_guard lock(mutex_);
  // Written on success too, as null, so an error left from an earlier call does not stay in the
  // caller's variable.
  if (error) *error = lockError_;
  return !lockError_;
}

void AVCaptureDevice::unlockForConfiguration() {}

void AVCaptureDevice::setLockError(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  lockError_ = std::move(error);
}

std::shared_ptr<AVCaptureDeviceFormat> AVCaptureDevice::activeDepthDataFormat() const { return depthFormat_; }

media::CMTime AVCaptureDevice::activeVideoMinFrameDuration() const {
  std::lock_guard lock(mutex_);
  return minFrameDuration_;
}

void AVCaptureDevice::setActiveVideoMinFrameDuration(media::CMTime duration) {
  std::lock_guard lock(mutex_);
  minFrameDuration_ = duration;
}

}  // namespace platform::avfoundation
