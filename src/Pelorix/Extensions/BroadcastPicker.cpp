/*
 * Drives a picker view that lives only for this call: the preferences are set before the action is
 * performed by name, and the check beforehand skips a view without that action.
 */
#include "Pelorix/Extensions/BroadcastPicker.h"

#include "platform/replaykit/RPSystemBroadcastPickerView.h"

namespace pelorix::sdk {

void showBroadcastPicker(const std::optional<std::string>& extensionBundleIdentifier, bool showsMicrophoneButton) {
    platform::replaykit::RPSystemBroadcastPickerView view;
    view.setPreferredExtension(extensionBundleIdentifier);
    view.setShowsMicrophoneButton(showsMicrophoneButton);
    const std::string action = "buttonPressed:";
    if (view.respondsToSelector(action)) view.performSelector(action);
}

}  // namespace pelorix::sdk
