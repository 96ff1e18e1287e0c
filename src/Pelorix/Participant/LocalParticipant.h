#pragma once
// The local participant as the room and the engine see it (see Participant.h).

#include <memory>
#include <vector>

#include "Pelorix/Participant/Participant.h"
#include "Pelorix/Protos/pelorix_rtc.pb.h"

namespace pelorix::sdk {

class LocalTrackPublication;

class LocalParticipant : public Participant {
public:
    // One entry per published track: the local media track's id as cid and the server's TrackInfo.
    virtual std::vector<TrackPublishedResponse> publishedTracksInfo() const = 0;
    // Sends the participant's track subscription permissions to the server.
    virtual Promise<void> sendTrackSubscriptionPermissions() = 0;
    // The publications of the participant's video tracks, in publication order.
    virtual std::vector<std::shared_ptr<LocalTrackPublication>> localVideoTracks() const = 0;
};

}  // namespace pelorix::sdk
