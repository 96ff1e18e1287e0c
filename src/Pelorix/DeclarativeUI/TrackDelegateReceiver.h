#pragma once
// Carries a track's dimension and statistics changes into two bindings of a declarative host. Each
// callback arrives on the track's notification queue and only queues the write: the binding is
// written on the main queue, asynchronously, unconditionally (an equal value is written again).

#include <optional>

#include "Pelorix/Protocols/TrackDelegate.h"
#include "Pelorix/Support/Loggable.h"
#include "Pelorix/Types/Dimensions.h"
#include "Pelorix/Types/TrackStats.h"
#include "platform/declarativeui/Binding.h"

namespace pelorix::sdk {

class TrackDelegateReceiver : public TrackDelegate, public Loggable {
public:
    TrackDelegateReceiver(platform::declarativeui::Binding<std::optional<Dimensions>> dimensions,
                          platform::declarativeui::Binding<std::optional<TrackStats>> stats)
        : dimensions_(std::move(dimensions)), stats_(std::move(stats)) {}

    const platform::declarativeui::Binding<std::optional<Dimensions>>& dimensions() const { return dimensions_; }
    const platform::declarativeui::Binding<std::optional<TrackStats>>& stats() const { return stats_; }

    void trackDidUpdateDimensions(VideoTrack& track, const std::optional<Dimensions>& dimensions) override;
    void trackDidUpdateStats(Track& track, const TrackStats& stats) override;

private:
    platform::declarativeui::Binding<std::optional<Dimensions>> dimensions_;
    platform::declarativeui::Binding<std::optional<TrackStats>> stats_;
};

}  // namespace pelorix::sdk
