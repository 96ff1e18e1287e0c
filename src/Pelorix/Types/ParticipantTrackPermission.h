#pragma once

#include <string>
#include <vector>

namespace pelorix::sdk {

// The subscription permission the local participant grants one remote participant. Identity
// semantics: held through std::shared_ptr and compared by pointer; it has no field-wise equality.
class ParticipantTrackPermission {
public:
    ParticipantTrackPermission(std::string participantSid, bool allTracksAllowed,
                               std::vector<std::string> allowedTrackSids)
        : participantSid(std::move(participantSid)),
          allTracksAllowed(allTracksAllowed),
          allowedTrackSids(std::move(allowedTrackSids)) {}

    ParticipantTrackPermission(const ParticipantTrackPermission&) = delete;
    ParticipantTrackPermission& operator=(const ParticipantTrackPermission&) = delete;

    const std::string participantSid;
    const bool allTracksAllowed;
    const std::vector<std::string> allowedTrackSids;
};

}  // namespace pelorix::sdk
