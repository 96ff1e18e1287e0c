#pragma once

#include <cstdint>
#include <functional>

#include "Pelorix/Types/Dimensions.h"
#include "Pelorix/Types/Options/ScreenShareCaptureOptions.h"

namespace pelorix::sdk {

// Size and frame rate announced for a capturer that the app feeds with its own buffers.
class BufferCaptureOptions {
public:
    BufferCaptureOptions(Dimensions dimensions, int64_t fps) : dimensions_(dimensions), fps_(fps) {}
    // Keeps the screen-share options' dimensions and frame rate.
    explicit BufferCaptureOptions(const ScreenShareCaptureOptions& from)
        : dimensions_(from.dimensions()), fps_(from.fps()) {}

    const Dimensions& dimensions() const { return dimensions_; }
    int64_t fps() const { return fps_; }

    bool operator==(const BufferCaptureOptions&) const = default;

private:
    Dimensions dimensions_;
    int64_t fps_;
};

}  // namespace pelorix::sdk

template <>
struct std::hash<pelorix::sdk::BufferCaptureOptions> {
    size_t operator()(const pelorix::sdk::BufferCaptureOptions& value) const noexcept {
        size_t seed = 0;
        pelorix::sdk::hashCombine(seed, value.dimensions());
        pelorix::sdk::hashCombine(seed, value.fps());
        return seed;
    }
};
