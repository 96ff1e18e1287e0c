#pragma once
// The device: its physical orientation. The host (or a test) turns the device with
// setOrientation(); each change posts UIDeviceOrientationDidChangeNotification on the default
// notification center, as the platform does for an app that rotates. Safe from any thread.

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

class UIDevice {
public:
    static UIDevice& current();

    UIDeviceOrientation orientation() const { return orientation_.load(); }
    // Posts the change notification when the orientation differs from the current one.
    void setOrientation(UIDeviceOrientation orientation);

    // Nesting count of requests for orientation notifications; kept for callers that make them.
    void beginGeneratingDeviceOrientationNotifications() { ++generating_; }
    void endGeneratingDeviceOrientationNotifications();
    bool isGeneratingDeviceOrientationNotifications() const { return generating_.load() > 0; }

private:
    std::atomic<UIDeviceOrientation> orientation_{UIDeviceOrientation::portrait};
    std::atomic<int> generating_{0};
};

}  // namespace platform::uikit
