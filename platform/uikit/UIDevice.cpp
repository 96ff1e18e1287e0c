/*
 * Holds one process-wide orientation; the new value is stored before the post, so observers can
 * read it back.
 */
#include "platform/uikit/UIDevice.h"

#include "platform/uikit/NotificationCenter.h"

namespace platform::uikit {

UIDevice& UIDevice::current() {
  static UIDevice device;
  return device;
}

void UIDevice::setOrientation(UIDeviceOrientation orientation) {
  orientation_.store(orientation);
  NotificationCenter::defaultCenter().post(UIDeviceOrientationDidChangeNotification);
}

}  // namespace platform::uikit
