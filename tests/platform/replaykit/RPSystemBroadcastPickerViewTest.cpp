// The broadcast picker: settings, the one action it answers, and the record of presses.

#include <gtest/gtest.h>

#include "platform/replaykit/RPSystemBroadcastPickerView.h"

namespace platform::replaykit {
namespace {

TEST(RPSystemBroadcastPickerView, RecordsPressesWithTheSettingsOfTheMoment) {
  RPSystemBroadcastPickerView::clearPerformedPresses();
  RPSystemBroadcastPickerView picker;
  EXPECT_EQ(picker.preferredExtension(), std::nullopt);
  EXPECT_TRUE(picker.showsMicrophoneButton());

  EXPECT_TRUE(picker.respondsToSelector("buttonPressed:"));
  EXPECT_FALSE(picker.respondsToSelector("buttonPressed"));
  EXPECT_FALSE(picker.performSelector("dismiss:"));
  EXPECT_EQ(picker.buttonPressCount(), 0);
  EXPECT_TRUE(RPSystemBroadcastPickerView::performedPresses().empty());

  picker.setPreferredExtension("com.example.app.broadcast");
  picker.setShowsMicrophoneButton(false);
  EXPECT_TRUE(picker.performSelector("buttonPressed:"));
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

}  // namespace
}  // namespace platform::replaykit
