#pragma once

#include <atomic>

namespace platform::uikit {

inline constexpr const char* UIDeviceOrientationDidChangeNotification = "UIDeviceOrientationDidChangeNotification";

enum class UIDeviceOrientation : int {
  unknown = 0,
  portrait = 1,
  portraitUpsideDown = 2,
  landscapeLeft = 3,
  landscapeRight = 4,
  faceUp = 5,
  faceDown = 6,
};

// The device's physical orientation. setOrientation() (a test, or the host shell) stores it and
// posts UIDeviceOrientationDidChangeNotification on the default centre from the calling thread.
// Any thread.
class UIDevice {
 public:
  static UIDevice& current();
  UIDeviceOrientation orientation() const { return orientation_.load(); }
  void setOrientation(UIDeviceOrientation orientation);

 private:
  std::atomic<UIDeviceOrientation> orientation_{UIDeviceOrientation::portrait};
};

}  // namespace platform::uikit
