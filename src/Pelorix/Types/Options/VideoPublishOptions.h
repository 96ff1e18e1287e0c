/*
 * Carries the settings for publishing a video track as one value, with separate encodings and
 * layer lists for ordinary video and for screen sharing. Absent optionals and empty lists are
 * stored as such; nothing is resolved to a preset here. Equality and hash run over the same six
 * fields.
 */
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Pelorix/Types/Options/OptionalHash.h"
#include "Pelorix/Types/VideoEncoding.h"
#include "Pelorix/Types/VideoParameters.h"

namespace pelorix::sdk {

// How one video track is published. No encoding means the suggested preset for the track's size;
// empty layer lists mean the default simulcast layers.
class VideoPublishOptions {
public:
    // The string and the lists are taken by value and moved into place, so a caller passing
    // temporaries pays for no deep copy. A lone optional name converts implicitly to options.
    VideoPublishOptions(std::optional<std::string> name = std::nullopt,
                        std::optional<VideoEncoding> encoding = std::nullopt,
                        std::optional<VideoEncoding> screenShareEncoding = std::nullopt, bool simulcast = true,
                        std::vector<VideoParameters> simulcastLayers = {},
                        std::vector<VideoParameters> screenShareSimulcastLayers = {})
        : name_(std::move(name)),
          encoding_(encoding),
          screenShareEncoding_(screenShareEncoding),
          simulcast_(simulcast),
          simulcastLayers_(std::move(simulcastLayers)),
          screenShareSimulcastLayers_(std::move(screenShareSimulcastLayers)) {}

    const std::optional<std::string>& name() const { return name_; }
    const std::optional<VideoEncoding>& encoding() const { return encoding_; }
    const std::optional<VideoEncoding>& screenShareEncoding() const { return screenShareEncoding_; }
    bool simulcast() const { return simulcast_; }
    const std::vector<VideoParameters>& simulcastLayers() const { return simulcastLayers_; }
    const std::vector<VideoParameters>& screenShareSimulcastLayers() const { return screenShareSimulcastLayers_; }

    // Layer lists compare element by element in order, so the same layers listed in another order
    // make unequal options.
    bool operator==(const VideoPublishOptions&) const = default;

private:
    std::optional<std::string> name_;
    std::optional<VideoEncoding> encoding_;
    std::optional<VideoEncoding> screenShareEncoding_;
    bool simulcast_;
    std::vector<VideoParameters> simulcastLayers_;
    std::vector<VideoParameters> screenShareSimulcastLayers_;
};

}  // namespace pelorix::sdk

template <>
struct std::hash<pelorix::sdk::VideoPublishOptions> {
    size_t operator()(const pelorix::sdk::VideoPublishOptions& value) const noexcept {
        size_t seed = 0;
        pelorix::sdk::hashCombineOptional(seed, value.name());
        // The presence markers keep neighbouring optionals apart: an encoding E set only here
        // feeds 1, E, 0, while the same E set only for screen sharing feeds 0, 1, E.
        pelorix::sdk::hashCombineOptional(seed, value.encoding());
        pelorix::sdk::hashCombineOptional(seed, value.screenShareEncoding());
        pelorix::sdk::hashCombine(seed, value.simulcast());
        // The leading length does the same for the two lists: one layer A in the first feeds 1, A,
        // 0, and in the second 0, 1, A.
        pelorix::sdk::hashCombineList(seed, value.simulcastLayers());
        pelorix::sdk::hashCombineList(seed, value.screenShareSimulcastLayers());
        return seed;
    }
};
