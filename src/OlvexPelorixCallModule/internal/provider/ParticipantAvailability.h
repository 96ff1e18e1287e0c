#pragma once
// Whether a participant's video or audio can be shown or heard now, as the provider reports it.

namespace pelorix::sdk {
class Participant;
}

namespace olvex::callmodule {

// True when one of the participant's video publications has an active stream and a started,
// unmuted track (a publication without a track does not count).
bool isVideoAvailble(const pelorix::sdk::Participant& participant);
// True when one of the participant's audio publications has a started, unmuted track (the stream
// state is not looked at).
bool isAudioAvailble(const pelorix::sdk::Participant& participant);

}  // namespace olvex::callmodule
