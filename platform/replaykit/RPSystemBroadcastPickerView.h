#pragma once
// The system's broadcast picker. Nothing opens on this platform: the view keeps its settings and
// records each press of its button, so that callers can be checked. What the platform does when
// the user picks a broadcast extension (start that extension's process) is a hook the host
// installs: without one a press starts nothing.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::replaykit {

// Use one view from one thread at a time (the main queue). The process-wide record of presses
// and the launcher may be used from any thread.
class RPSystemBroadcastPickerView {
 public:
  // What a press of the picker's button saw.
  struct Press {
    std::optional<std::string> preferredExtension;
    bool showsMicrophoneButton = true;
    bool operator==(const Press&) const = default;
  };

  // The bundle identifier of the broadcast extension to offer first; none by default.
  const std::optional<std::string>& preferredExtension() const { return preferredExtension_; }
  void setPreferredExtension(std::optional<std::string> bundleIdentifier);
  // Whether the picker offers the microphone switch; true by default.
  bool showsMicrophoneButton() const { return showsMicrophoneButton_; }
  void setShowsMicrophoneButton(bool shows);

  // The view answers one action, "buttonPressed:".
  bool respondsToSelector(const std::string& selector) const;
  // Performs an action the view answers and gives true; false (and nothing happens) otherwise.
  bool performSelector(const std::string& selector);
  // Presses of this view's button.
  int buttonPressCount() const { return presses_; }

  // Every press of any picker in the process, oldest first.
  static std::vector<Press> performedPresses();
  static void clearPerformedPresses();

  // Called once for each press, after it is recorded, on the thread that pressed, as if the user
  // had picked the preferred extension in the sheet that opens. Null removes the hook. It is called
  // without any lock held, so it may replace itself or press again.
  using ExtensionLauncher = std::function<void(const Press& press)>;
  static void setExtensionLauncher(ExtensionLauncher launcher);

 private:
  std::optional<std::string> preferredExtension_;
  bool showsMicrophoneButton_ = true;
  int presses_ = 0;
};

}  // namespace platform::replaykit
