/*
 * Builds the one-line text form of track settings.
 */
#include "Pelorix/Types/TrackSettings.h"

namespace pelorix::sdk {

std::string TrackSettings::description() const {
    // The std::string around the conditional is needed, because two C strings cannot be joined
    // with +.
    return "TrackSettings(enabled: " + std::string(enabled ? "true" : "false") +
           ", dimensions: " + std::to_string(dimensions.width) + "x" + std::to_string(dimensions.height) +
           ", videoQuality: " + std::string(toString(videoQuality)) + ")";
}

}  // namespace pelorix::sdk
