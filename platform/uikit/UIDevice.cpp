#include "platform/uikit/UIDevice.h"

#include "platform/uikit/NotificationCenter.h"

namespace platform::uikit {

UIDevice& UIDevice::current() {
    static UIDevice device;
    return device;
}

void UIDevice::setOrientation(UIDeviceOrientation orientation) {
    if (orientation_.exchange(orientation) == orientation) return;
    NotificationCenter::defaultCenter().post(UIDeviceOrientationDidChangeNotification);
}

void UIDevice::endGeneratingDeviceOrientationNotifications() {
    int n = generating_.load();
    while (n > 0 && !generating_.compare_exchange_weak(n, n - 1)) {
    }
}

}  // namespace platform::uikit
