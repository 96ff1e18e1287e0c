#pragma once

#include <exception>
#include <memory>
#include <vector>

#include "platform/avfoundation/AVCaptureDevice.h"

namespace platform::avfoundation {

// For tests: replaces the camera catalogue with the given devices (any list, also an empty one)
// for the life of the object, and restores the one before it afterwards. Overrides nest; destroy
// them in reverse order of creation.
class ScopedAVCaptureDeviceCatalog {
 public:
  explicit ScopedAVCaptureDeviceCatalog(std::vector<std::shared_ptr<AVCaptureDevice>> devices);
  ~ScopedAVCaptureDeviceCatalog();
  ScopedAVCaptureDeviceCatalog(const ScopedAVCaptureDeviceCatalog&) = delete;
  ScopedAVCaptureDeviceCatalog& operator=(const ScopedAVCaptureDeviceCatalog&) = delete;

  // Every later start of that device completes with the error and delivers nothing; a null error
  // lets it start again.
  void setStartError(const std::shared_ptr<AVCaptureDevice>& device, std::exception_ptr error);

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace platform::avfoundation
