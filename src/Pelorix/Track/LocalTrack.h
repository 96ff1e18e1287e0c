#pragma once
// Role of the tracks of this device (LocalAudioTrack, LocalVideoTrack).

#include <optional>

#include "Pelorix/Support/PromiseHelpers.h"
#include "Pelorix/Types/Options/PublishOptions.h"

namespace pelorix::sdk {

class LocalTrack {
public:
    virtual ~LocalTrack() = default;
    // The options the track was published with; none before it is published.
    virtual std::optional<PublishOptions> publishOptions() const = 0;
    // Mute: disable, stop (capture too) and mark muted; unmute is the mirror. Each acts only when
    // the muted flag is not already what it asks for, and fails with the capturer's error.
    virtual Promise<void> mute() = 0;
    virtual Promise<void> unmute() = 0;
};

}  // namespace pelorix::sdk
