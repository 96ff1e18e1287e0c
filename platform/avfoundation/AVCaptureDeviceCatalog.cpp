/*
 * Keeps one process-wide list of cameras together with the start errors set for them. Both sit in
 * a single Contents value, which current() fills with the default cameras on first use. The
 * lookups and changes take catalogMutex() before they touch it, and exchange() swaps the whole
 * value, so a list and its errors are replaced together.
 */
#include "platform/avfoundation/AVCaptureDeviceCatalog.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace platform::avfoundation {
namespace {

// A function-local static is built on first use, so the mutex is ready even for a call made while
// other globals are still being initialised.
std::mutex& catalogMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::vector<std::shared_ptr<AVCaptureDeviceFormat>> AVCaptureDeviceCatalog::makeDefaultFormats() {
  return {
      AVCaptureDeviceFormat::create(640, 480, {{1, 30}}),
      AVCaptureDeviceFormat::create(1280, 720, {{1, 30}}),
      AVCaptureDeviceFormat::create(1920, 1080, {{1, 30}}),
      AVCaptureDeviceFormat::create(1920, 1080, {{1, 60}}),
  };
}

const std::vector<std::shared_ptr<AVCaptureDevice>>& AVCaptureDeviceCatalog::defaultDevices() {
  // The lambda runs once, and the language makes that first run thread-safe. makeDefaultFormats()
  // is called for each camera, so the two share no format objects: hasFormat() on the front camera
  // is false for the back camera's 640x480 format.
  static const std::vector<std::shared_ptr<AVCaptureDevice>> devices = [] {
    AVCaptureDevice::Properties back;
    back.uniqueID = "camera.back.wide";
    back.localizedName = "Back Camera";
    back.position = AVCaptureDevicePosition::back;
    back.deviceType = AVCaptureDeviceTypeBuiltInWideAngleCamera;
    back.formats = makeDefaultFormats();
    AVCaptureDevice::Properties front;
    front.uniqueID = "camera.front.truedepth";
    front.localizedName = "Front TrueDepth Camera";
    front.position = AVCaptureDevicePosition::front;
    front.deviceType = AVCaptureDeviceTypeBuiltInTrueDepthCamera;
    front.formats = makeDefaultFormats();
    front.deliversDepth = true;
    return std::vector{AVCaptureDevice::create(std::move(back)), AVCaptureDevice::create(std::move(front))};
  }();
  return devices;
}

// Takes no lock itself: the caller must hold catalogMutex() for as long as it uses the reference.
AVCaptureDeviceCatalog::Contents& AVCaptureDeviceCatalog::current() {
  static Contents contents{defaultDevices(), {}};
  return contents;
}

std::vector<std::shared_ptr<AVCaptureDevice>> AVCaptureDeviceCatalog::devices() {
  std::lock_guard lock(catalogMutex());
  // Returned as a copy, so the caller can walk the list after the lock is released.
  return current().devices;
}

std::shared_ptr<AVCaptureDevice> AVCaptureDeviceCatalog::deviceWithUniqueID(const std::string& uniqueID) {
  std::lock_guard lock(catalogMutex());
  for (const auto& device : current().devices) {
    if (device->uniqueID() == uniqueID) return device;
  }
  return nullptr;
}

bool AVCaptureDeviceCatalog::contains(const std::shared_ptr<AVCaptureDevice>& device) {
  if (!device) return false;
  std::lock_guard lock(catalogMutex());
  const auto& devices = current().devices;
  return std::find(devices.begin(), devices.end(), device) != devices.end();
}

std::exception_ptr AVCaptureDeviceCatalog::startError(const std::shared_ptr<AVCaptureDevice>& device) {
  std::lock_guard lock(catalogMutex());
  auto found = current().startErrors.find(device);
  return found == current().startErrors.end() ? nullptr : found->second;
}

AVCaptureDeviceCatalog::Contents AVCaptureDeviceCatalog::exchange(Contents contents) {
  std::lock_guard lock(catalogMutex());
  return std::exchange(current(), std::move(contents));
}

void AVCaptureDeviceCatalog::setStartError(const std::shared_ptr<AVCaptureDevice>& device, std::exception_ptr error) {
  if (!device) return;
  std::lock_guard lock(catalogMutex());
  // A null error removes the entry rather than storing null. The map's key is a shared pointer, so
  // an entry keeps its device alive until it is erased or the contents are replaced.
  if (error) {
    current().startErrors[device] = std::move(error);
  } else {
    current().startErrors.erase(device);
  }
}

}  // namespace platform::avfoundation
