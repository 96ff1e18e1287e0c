#pragma once
// The audio-session manager's vocabulary. TrackState says which kinds of audio tracks are in use;
// the package facade's hook (Pelorix::onShouldConfigureAudioSession) receives it. The manager itself
// comes with the tracks.

namespace pelorix::sdk {

class AudioManager {
public:
    enum class TrackState { none, localOnly, remoteOnly, localAndRemote };
};

}  // namespace pelorix::sdk
