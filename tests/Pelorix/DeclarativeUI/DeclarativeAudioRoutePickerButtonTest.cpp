/*
 * Mounts a route picker description in a representable host and checks that the picker is
 * configured once, when it is created. Mounting makes the view inside the host's container,
 * updates pass it later descriptions, and unmounting takes it out again.
 */
#include "Pelorix/DeclarativeUI/DeclarativeAudioRoutePickerButton.h"

#include <gtest/gtest.h>

#include "platform/declarativeui/RepresentableHost.h"
#include "platform/declarativeui/State.h"

namespace pelorix::sdk {
namespace {

using platform::declarativeui::RepresentableHost;

static_assert(platform::declarativeui::UIViewRepresentable<DeclarativeAudioRoutePickerButton>);

TEST(DeclarativeAudioRoutePickerButtonTest, ConfiguredOnceWhenMadeAndIgnoresLaterDescriptions) {
    RepresentableHost<DeclarativeAudioRoutePickerButton> host;
    auto picker = host.mount(DeclarativeAudioRoutePickerButton());
    ASSERT_TRUE(picker);
    EXPECT_FALSE(picker->prioritizesVideoDevices());
    EXPECT_EQ(picker->settingsChanged(), 1);
    EXPECT_EQ(picker->superview(), host.container());

    host.update(DeclarativeAudioRoutePickerButton());
    host.update(DeclarativeAudioRoutePickerButton());
    // Both updates reach the host, yet the settings count stays at 1, so updating must not
    // configure the picker again.
    EXPECT_EQ(host.updates(), 2u);
    EXPECT_EQ(picker->settingsChanged(), 1);

    host.unmount();
    EXPECT_EQ(picker->superview(), nullptr);
    EXPECT_EQ(host.view(), nullptr);
}

}  // namespace
}  // namespace pelorix::sdk
