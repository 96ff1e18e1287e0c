#pragma once
// Observer of one track. Calls arrive on the track's notification queue ("pelorix.multicast"),
// never on the caller's thread, in the order the track raised them.

#include <optional>

#include "Pelorix/Types/Dimensions.h"
#include "Pelorix/Types/TrackStats.h"

namespace pelorix::sdk {

class Track;
class VideoTrack;
class VideoView;

class TrackDelegate {
public:
    virtual ~TrackDelegate() = default;
    // The rendered size of a video track changed (nil when it was cleared).
    virtual void trackDidUpdateDimensions(VideoTrack& track, const std::optional<Dimensions>& dimensions) {}
    // A video view took the track / let go of it.
    virtual void trackDidAttach(VideoTrack& track, VideoView& videoView) {}
    virtual void trackDidDetach(VideoTrack& track, VideoView& videoView) {}
    // The muted flag changed; shouldSendSignal says whether the server is to be told.
    virtual void trackDidUpdateMuted(Track& track, bool muted, bool shouldSendSignal) {}
    // A new statistics sample.
    virtual void trackDidUpdateStats(Track& track, const TrackStats& stats) {}
};

}  // namespace pelorix::sdk
