#pragma once
// Opens the system's broadcast picker as if its button had been tapped (the view itself is never
// shown). Call on the main queue.

#include <optional>
#include <string>

namespace pelorix::sdk {

// Creates a picker with the preferred extension (none when absent) and the microphone-button flag,
// and performs its "buttonPressed:" action when the view answers it; otherwise nothing opens.
void showBroadcastPicker(const std::optional<std::string>& extensionBundleIdentifier, bool showsMicrophoneButton);

}  // namespace pelorix::sdk
