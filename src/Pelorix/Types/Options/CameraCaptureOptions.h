/*
 * Holds the camera position, preferred format, size and frame rate as a value without setters.
 * Changes go through copyWith, which builds a new object and leaves the current one as it was.
 * Equality and the std::hash specialization cover the same four fields.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Pelorix/Types/Dimensions.h"
#include "platform/avfoundation/AVCaptureDevicePosition.h"

namespace platform::avfoundation {
// A forward declaration is enough, since the options only hold, copy and compare shared pointers
// to the format and never look inside it.
class AVCaptureDeviceFormat;
}

namespace pelorix::sdk {

// How the camera is captured. A capture format is a platform object: it compares and hashes by
// identity.
class CameraCaptureOptions {
public:
    using Position = platform::avfoundation::AVCaptureDevicePosition;
    using Format = platform::avfoundation::AVCaptureDeviceFormat;

    // Front camera, no preferred format, 1280x720, 30 fps.
    CameraCaptureOptions() = default;
    // Stores the arguments as given; the size and frame rate are not checked against the preferred
    // format.
    CameraCaptureOptions(Position position, std::shared_ptr<Format> preferredFormat, Dimensions dimensions, int64_t fps)
        : position_(position), preferredFormat_(std::move(preferredFormat)), dimensions_(dimensions), fps_(fps) {}

    Position position() const { return position_; }
    const std::shared_ptr<Format>& preferredFormat() const { return preferredFormat_; }
    const Dimensions& dimensions() const { return dimensions_; }
    int64_t fps() const { return fps_; }

    // Each given argument replaces its field; an absent (null) format keeps the current one.
    CameraCaptureOptions copyWith(std::optional<Position> position = std::nullopt,
                                  std::shared_ptr<Format> preferredFormat = nullptr,
                                  std::optional<Dimensions> dimensions = std::nullopt,
                                  std::optional<int64_t> fps = std::nullopt) const {
        // On default options, copyWith with only fps set to 60 gives the front camera, 1280x720
        // and 60 fps. Because null means "keep", a preferred format can't be cleared this way;
        // construct new options for that.
        return CameraCaptureOptions(position.value_or(position_), preferredFormat ? preferredFormat : preferredFormat_,
                                    dimensions.value_or(dimensions_), fps.value_or(fps_));
    }

    bool operator==(const CameraCaptureOptions&) const = default;

private:
    Position position_ = Position::front;
    // Copies of the options share ownership of the one format object.
    std::shared_ptr<Format> preferredFormat_;
    Dimensions dimensions_ = Dimensions::h720_169;
    int64_t fps_ = 30;
};

}  // namespace pelorix::sdk

template <>
struct std::hash<pelorix::sdk::CameraCaptureOptions> {
    size_t operator()(const pelorix::sdk::CameraCaptureOptions& value) const noexcept {
        size_t seed = 0;
        pelorix::sdk::hashCombine(seed, value.position());
        // The presence flag goes in first and the address only when there is a format. As the
        // address is part of the hash, the value has no meaning outside the running process.
        pelorix::sdk::hashCombine(seed, value.preferredFormat() != nullptr);
        if (value.preferredFormat()) pelorix::sdk::hashCombine(seed, value.preferredFormat().get());
        pelorix::sdk::hashCombine(seed, value.dimensions());
        pelorix::sdk::hashCombine(seed, value.fps());
        return seed;
    }
};
