/*
 * Keeps the picker's settings and turns an accepted button action into a Press, a snapshot of
 * those settings. performSelector appends the Press to a process-wide record, then hands it to the
 * installed hook. The settings and the press count belong to one view and take no lock, while the
 * record and the hook are shared under one mutex.
 */
#include "platform/replaykit/RPSystemBroadcastPickerView.h"

#include <mutex>

namespace platform::replaykit {
namespace {

const std::string kButtonPressed = "buttonPressed:";

std::mutex& recordMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<RPSystemBroadcastPickerView::Press>& record() {
  static std::vector<RPSystemBroadcastPickerView::Press> presses;
  return presses;
}

RPSystemBroadcastPickerView::ExtensionLauncher& launcher() {
  static RPSystemBroadcastPickerView::ExtensionLauncher hook;
  return hook;
}

}  // namespace

void RPSystemBroadcastPickerView::setPreferredExtension(std::optional<std::string> bundleIdentifier) {
  preferredExtension_ = std::move(bundleIdentifier);
}

void RPSystemBroadcastPickerView::setShowsMicrophoneButton(bool shows) {
  showsMicrophoneButton_ = shows;
}

bool RPSystemBroadcastPickerView::respondsToSelector(const std::string& selector) const {
  return selector == kButtonPressed;
}

bool RPSystemBroadcastPickerView::performSelector(const std::string& selector) {
  if (!respondsToSelector(selector)) return false;
  ++presses_;
  const Press press{preferredExtension_, showsMicrophoneButton_};
  // The hook is copied under the lock and called after it is released: std::mutex is not
  // recursive, so a hook that pressed again with the lock held would deadlock.
  ExtensionLauncher launch;
  {
    std::lock_guard lock(recordMutex());
    record().push_back(press);
    launch = launcher();
  }
  if (launch) launch(press);
  return true;
}

std::vector<RPSystemBroadcastPickerView::Press> RPSystemBroadcastPickerView::performedPresses() {
  std::lock_guard lock(recordMutex());
  return record();
}

void RPSystemBroadcastPickerView::clearPerformedPresses() {
  std::lock_guard lock(recordMutex());
  record().clear();
}

void RPSystemBroadcastPickerView::setExtensionLauncher(ExtensionLauncher hook) {
  std::lock_guard lock(recordMutex());
  launcher() = std::move(hook);
}

}  // namespace platform::replaykit
