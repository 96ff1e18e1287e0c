#pragma once

#include <string>

#include "Pelorix/Types/Dimensions.h"
#include "Pelorix/Types/VideoQuality.h"

namespace pelorix::sdk {

// How a subscribed track is to be received. Equality over the three fields.
struct TrackSettings {
    bool enabled = false;
    Dimensions dimensions = Dimensions::zero;
    VideoQuality videoQuality = VideoQuality::low;

    TrackSettings() = default;
    TrackSettings(bool enabled, Dimensions dimensions, VideoQuality videoQuality)
        : enabled(enabled), dimensions(dimensions), videoQuality(videoQuality) {}

    bool operator==(const TrackSettings&) const = default;

    // "TrackSettings(enabled: true, dimensions: 640x360, videoQuality: medium)"
    std::string description() const;
};

}  // namespace pelorix::sdk
