#pragma once
// A track publication as the room sees it (see Participant/Participant.h).

#include <string>

namespace pelorix::sdk {

class TrackPublication {
public:
    virtual ~TrackPublication() = default;
    virtual std::string sid() const = 0;
    // Whether a media track is attached (for a remote publication: allowed, wanted and attached).
    virtual bool subscribed() const = 0;
};

}  // namespace pelorix::sdk
