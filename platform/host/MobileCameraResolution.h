#pragma once
// The camera resolution a host asks of a call module, by name.

#include <optional>
#include <string>
#include <string_view>

namespace olvex::core {

enum class MobileCameraResolution { LOW, MEDIUM, HIGH };

// "LOW", "MEDIUM", "HIGH"; nothing for any other text (case matters).
inline std::optional<MobileCameraResolution> mobileCameraResolutionFromRawValue(std::string_view raw) {
    if (raw == "LOW") return MobileCameraResolution::LOW;
    if (raw == "MEDIUM") return MobileCameraResolution::MEDIUM;
    if (raw == "HIGH") return MobileCameraResolution::HIGH;
    return std::nullopt;
}

inline std::string_view rawValue(MobileCameraResolution resolution) {
    switch (resolution) {
        case MobileCameraResolution::LOW: return "LOW";
        case MobileCameraResolution::MEDIUM: return "MEDIUM";
        case MobileCameraResolution::HIGH: return "HIGH";
    }
    return "HIGH";
}

}  // namespace olvex::core
