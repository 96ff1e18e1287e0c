// The broadcast picker: settings, the one action it answers, and the record of presses.

#include <gtest/gtest.h>

#include "platform/replaykit/RPSystemBroadcastPickerView.h"

namespace platform::replaykit {
namespace {

TEST(RPSystemBroadcastPickerView, RecordsPressesWithTheSettingsOfTheMoment) {
  // The record of presses belongs to the class, not to a picker, so presses left by an earlier
  // test would break the exact comparison below unless it is emptied first.
  RPSystemBroadcastPickerView::clearPerformedPresses();
  RPSystemBroadcastPickerView picker;
  EXPECT_EQ(picker.preferredExtension(), std::nullopt);
  EXPECT_TRUE(picker.showsMicrophoneButton());

  EXPECT_TRUE(picker.respondsToSelector("buttonPressed:"));
  // The selector is matched with its colon; the same name without it is not answered.
  EXPECT_FALSE(picker.respondsToSelector("buttonPressed"));
  EXPECT_FALSE(picker.performSelector("dismiss:"));
  // A refused selector leaves both the picker's own count and the shared record untouched.
  EXPECT_EQ(picker.buttonPressCount(), 0);
  EXPECT_TRUE(RPSystemBroadcastPickerView::performedPresses().empty());

  picker.setPreferredExtension("com.example.app.broadcast");
  picker.setShowsMicrophoneButton(false);
  EXPECT_TRUE(picker.performSelector("buttonPressed:"));
  // Changing the settings after the first press proves that the record keeps the values of press
  // time: its first entry must still hold the extension and false.
  picker.setPreferredExtension(std::nullopt);
  picker.setShowsMicrophoneButton(true);
  EXPECT_TRUE(picker.performSelector("buttonPressed:"));
  EXPECT_EQ(picker.buttonPressCount(), 2);

  using Press = RPSystemBroadcastPickerView::Press;
  EXPECT_EQ(RPSystemBroadcastPickerView::performedPresses(),
            (std::vector<Press>{{"com.example.app.broadcast", false}, {std::nullopt, true}}));
  RPSystemBroadcastPickerView::clearPerformedPresses();
  EXPECT_TRUE(RPSystemBroadcastPickerView::performedPresses().empty());
}

TEST(RPSystemBroadcastPickerView, APressCallsTheInstalledLauncherOnceWithThePressUntilItIsRemoved) {
  using Press = RPSystemBroadcastPickerView::Press;
  std::vector<Press> launched;
  // The launcher is installed on the class and refers to a local vector, so it must be gone before
  // the test returns; its first call removes it.
  RPSystemBroadcastPickerView::setExtensionLauncher([&](const Press& press) {
    launched.push_back(press);
    // The hook may replace itself: the next press goes nowhere.
    RPSystemBroadcastPickerView::setExtensionLauncher(nullptr);
  });
  RPSystemBroadcastPickerView picker;
  picker.setPreferredExtension("com.example.app.broadcast");
  picker.setShowsMicrophoneButton(false);
  EXPECT_FALSE(picker.performSelector("dismiss:"));
  EXPECT_TRUE(launched.empty());
  EXPECT_TRUE(picker.performSelector("buttonPressed:"));
  EXPECT_TRUE(picker.performSelector("buttonPressed:"));
  // Two presses are counted but one is launched, because the first call took the launcher away.
  EXPECT_EQ(launched, (std::vector<Press>{{"com.example.app.broadcast", false}}));
  EXPECT_EQ(picker.buttonPressCount(), 2);
  RPSystemBroadcastPickerView::clearPerformedPresses();
}

}  // namespace
}  // namespace platform::replaykit
