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
  std::lock_guard lock(recordMutex());
  record().push_back({preferredExtension_, showsMicrophoneButton_});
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

}  // namespace platform::replaykit
