#pragma once
// Audio of a remote participant, with a playback volume. While started it counts as a remote audio
// track for the audio manager; a track destroyed while counted is uncounted.

#include <atomic>
#include <memory>
#include <string>

#include "Pelorix/Track/AudioTrack.h"
#include "Pelorix/Track/RemoteTrack.h"
#include "Pelorix/Track/Track.h"

namespace pelorix::sdk {

class RemoteAudioTrack : public Track, public RemoteTrack, public AudioTrack {
public:
    RemoteAudioTrack(std::string name, Source source, std::shared_ptr<platform::webrtc::RTCMediaStreamTrack> track);
    ~RemoteAudioTrack() override;

    // Playback volume where 1 is the WebRTC source's gain of 10; 0 (and no effect on writing) when the
    // media track is not an audio track. Not clamped.
    double volume() const;
    void setVolume(double volume);

    Promise<bool> start() override;
    Promise<bool> stop() override;

private:
    std::atomic<bool> counted_{false};
};

}  // namespace pelorix::sdk
