/*
 * Describes a screen capture as a small value: size, frame rate and two flags, set together in the
 * constructor and only read afterwards. Equality and hash use the same four fields, so a field
 * added later must also go into the hash.
 */
#pragma once

#include <cstdint>
#include <functional>

#include "Pelorix/Types/Dimensions.h"

namespace pelorix::sdk {

// How the screen is captured. Defaults are the room's: 1920x1080, 15 fps, cursor shown, in-app
// capture (no broadcast extension).
class ScreenShareCaptureOptions {
public:
    // Not explicit, so a Dimensions alone converts to options with the other defaults. The frame
    // rate is stored as given, with no range check: 0 or a negative number is kept.
    ScreenShareCaptureOptions(Dimensions dimensions = Dimensions::h1080_169, int64_t fps = 15, bool showCursor = true,
                              bool useBroadcastExtension = false)
        : dimensions_(dimensions), fps_(fps), showCursor_(showCursor), useBroadcastExtension_(useBroadcastExtension) {}

    const Dimensions& dimensions() const { return dimensions_; }
    int64_t fps() const { return fps_; }
    bool showCursor() const { return showCursor_; }
    bool useBroadcastExtension() const { return useBroadcastExtension_; }

    bool operator==(const ScreenShareCaptureOptions&) const = default;

private:
    Dimensions dimensions_;
    int64_t fps_;
    bool showCursor_;
    bool useBroadcastExtension_;
};

}  // namespace pelorix::sdk

template <>
struct std::hash<pelorix::sdk::ScreenShareCaptureOptions> {
    size_t operator()(const pelorix::sdk::ScreenShareCaptureOptions& value) const noexcept {
        size_t seed = 0;
        pelorix::sdk::hashCombine(seed, value.dimensions());
        pelorix::sdk::hashCombine(seed, value.fps());
        pelorix::sdk::hashCombine(seed, value.showCursor());
        pelorix::sdk::hashCombine(seed, value.useBroadcastExtension());
        return seed;
    }
};
