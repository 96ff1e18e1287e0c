/*
 * Swaps the whole contents of the shared camera catalogue for a test's devices and keeps the old
 * contents until destruction puts them back.
 */
#include "platform/avfoundation/ScopedAVCaptureDeviceCatalog.h"

#include "platform/avfoundation/AVCaptureDeviceCatalog.h"

namespace platform::avfoundation {

struct ScopedAVCaptureDeviceCatalog::Saved {
  AVCaptureDeviceCatalog::Contents contents;
};

ScopedAVCaptureDeviceCatalog::ScopedAVCaptureDeviceCatalog(std::vector<std::shared_ptr<AVCaptureDevice>> devices)
    : saved_(std::make_unique<Saved>()) {
  // Null entries would only trip up the readers of the list.
  std::erase(devices, nullptr);
  saved_->contents = AVCaptureDeviceCatalog::exchange({std::move(devices), {}});
}

ScopedAVCaptureDeviceCatalog::~ScopedAVCaptureDeviceCatalog() {
  // Puts back what this object saved, whatever is current. With A made before B, destroying A
  // first would let B bring A's devices back afterwards.
  AVCaptureDeviceCatalog::exchange(std::move(saved_->contents));
}

void ScopedAVCaptureDeviceCatalog::setStartError(const std::shared_ptr<AVCaptureDevice>& device,
                                                 std::exception_ptr error) {
  AVCaptureDeviceCatalog::setStartError(device, std::move(error));
}

}  // namespace platform::avfoundation
