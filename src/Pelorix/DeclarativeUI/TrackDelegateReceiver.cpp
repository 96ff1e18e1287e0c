/*
 * Each callback copies its binding and the new value into the queued block, so the write needs
 * neither this receiver nor the caller's references to last beyond the callback.
 */
#include "Pelorix/DeclarativeUI/TrackDelegateReceiver.h"

#include "platform/dispatch/DispatchQueue.h"

namespace pelorix::sdk {

void TrackDelegateReceiver::trackDidUpdateDimensions(VideoTrack&, const std::optional<Dimensions>& dimensions) {
    platform::dispatch::DispatchQueue::main()->async([binding = dimensions_, dimensions] { binding.set(dimensions); });
}

void TrackDelegateReceiver::trackDidUpdateStats(Track&, const TrackStats& stats) {
    platform::dispatch::DispatchQueue::main()->async(
        [binding = stats_, stats] { binding.set(std::optional<TrackStats>(stats)); });
}

}  // namespace pelorix::sdk
