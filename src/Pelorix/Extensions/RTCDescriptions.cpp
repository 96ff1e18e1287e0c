/*
 * Builds one-line texts for encoding parameters and data channel states, with the two helpers
 * formatting optional numbers.
 */
#include "Pelorix/Extensions/RTCDescriptions.h"

#include <charconv>

namespace pelorix::sdk {
namespace {

// Shortest decimal text that reads back as the same double; whole values without a point.
std::string numberText(double value) {
    // The shortest form of a double takes at most 24 characters, so the conversion cannot run out
    // of room. to_chars writes no terminating zero, hence the end pointer below.
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string(buffer, result.ptr);
}

template <typename T>
std::string optionalText(const std::optional<T>& value) {
    if (!value) return "nil";
    // Floating-point values avoid std::to_string, which prints six decimals: a scale of 4.0 would
    // read "4.000000" instead of "4".
    if constexpr (std::is_floating_point_v<T>) {
        return numberText(*value);
    } else {
        return std::to_string(*value);
    }
}

}  // namespace

std::string description(const platform::webrtc::RTCRtpEncodingParameters& parameters) {
    return "RTCRtpEncodingParameters(rid: " + parameters.rid.value_or("nil") + ", " +
           "active: " + (parameters.isActive ? "true" : "false") + ", " +
           "scaleResolutionDownBy: " + optionalText(parameters.scaleResolutionDownBy) + ", " +
           "maxBitrateBps: " + optionalText(parameters.maxBitrateBps) + ", " +
           "maxFramerate: " + optionalText(parameters.maxFramerate) + ")";
}

std::string description(platform::webrtc::RTCDataChannelState state) {
    using platform::webrtc::RTCDataChannelState;
    switch (state) {
        case RTCDataChannelState::connecting: return ".connecting";
        case RTCDataChannelState::open: return ".open";
        case RTCDataChannelState::closing: return ".closing";
        case RTCDataChannelState::closed: return ".closed";
    }
    // Reached when the state holds a number outside the listed enumerators.
    return ".unknown";
}

}  // namespace pelorix::sdk
