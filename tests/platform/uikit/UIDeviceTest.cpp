/*
 * Checks that the shared device and screen objects ignore changes that mean nothing, such as the
 * same orientation or an empty size, and puts back what it changed for later tests.
 */
#include "platform/uikit/UIDevice.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/uikit/NotificationCenter.h"
#include "platform/uikit/UIScreen.h"

namespace platform::uikit {
namespace {

TEST(UIDeviceTest, EachOrientationChangePostsOneNotification) {
    std::atomic<int> posts{0};
    auto token = NotificationCenter::defaultCenter().addObserver(UIDeviceOrientationDidChangeNotification, nullptr,
                                                                 [&](const std::string&) { ++posts; });
    auto& device = UIDevice::current();
    const auto start = device.orientation();
    // Picks a value that differs from the current one, whatever an earlier test left behind.
    const auto other = start == UIDeviceOrientation::landscapeLeft ? UIDeviceOrientation::portrait
                                                                   : UIDeviceOrientation::landscapeLeft;
    device.setOrientation(other);
    device.setOrientation(other);  // no change, no notification
    EXPECT_EQ(device.orientation(), other);
    // Going back is a real change too, so the total is two: start to other, then other to start.
    device.setOrientation(start);
    // The observer refers to the local counter and must not outlive it.
    NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(posts.load(), 2);
}

TEST(UIScreenTest, BoundsAndScaleTakeOnlyValidValues) {
    auto& screen = UIScreen::main();
    const auto before = screen.bounds();
    // A zero width and a negative scale are both refused, leaving the earlier values in place.
    screen.setBounds({0, 100});
    screen.setScale(-1);
    EXPECT_EQ(screen.bounds(), before);
    EXPECT_EQ(screen.scale(), 1.0);
    screen.setBounds({844, 390});
    EXPECT_EQ(screen.bounds(), CGRect(0, 0, 844, 390));
    screen.setBounds(before.size);
}

}  // namespace
}  // namespace platform::uikit
