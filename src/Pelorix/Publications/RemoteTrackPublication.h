#pragma once
// A remote track publication as the room sees it (see Participant/Participant.h).

#include "Pelorix/Publications/TrackPublication.h"

namespace pelorix::sdk {

class RemoteTrackPublication : public TrackPublication {
public:
    // Forgets the track settings last sent, so that the next check sends them again (after a quick
    // reconnect the server no longer knows them).
    virtual void resetTrackSettings() = 0;
};

}  // namespace pelorix::sdk
