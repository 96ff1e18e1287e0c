#pragma once
// A local track publication as the room sees it (see Participant/Participant.h).

#include "Pelorix/Publications/TrackPublication.h"
#include "Pelorix/Support/PromiseHelpers.h"

namespace pelorix::sdk {

class LocalTrackPublication : public TrackPublication {
public:
    // Stops sending the track while the application is in the background; resume() undoes it
    // (a publication that was not suspended resolves at once).
    virtual Promise<void> suspend() = 0;
    virtual Promise<void> resume() = 0;
};

}  // namespace pelorix::sdk
