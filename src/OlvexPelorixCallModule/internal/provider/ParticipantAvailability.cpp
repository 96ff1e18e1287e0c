/*
 * Tells whether a participant has video or audio playing now, by walking the publications and
 * stopping at the first that qualifies; a participant with none gives false.
 */
#include "OlvexPelorixCallModule/internal/provider/ParticipantAvailability.h"

#include "Pelorix/Participant/Participant.h"
#include "Pelorix/Publications/TrackPublication.h"
#include "Pelorix/Track/Track.h"

namespace olvex::callmodule {

using pelorix::sdk::StreamState;
using pelorix::sdk::Track;

namespace {
// The null test comes first, so callers can pass a publication's track without checking that it
// has one.
bool playing(const std::shared_ptr<Track>& track) {
    return track && track->trackState() == Track::TrackState::started && !track->muted();
}
}  // namespace

bool isVideoAvailble(const pelorix::sdk::Participant& participant) {
    for (const auto& publication : participant.videoTracks()) {
        if (publication->streamState() == StreamState::active && playing(publication->track())) return true;
    }
    return false;
}

bool isAudioAvailble(const pelorix::sdk::Participant& participant) {
    for (const auto& publication : participant.audioTracks()) {
        if (playing(publication->track())) return true;
    }
    return false;
}

}  // namespace olvex::callmodule
