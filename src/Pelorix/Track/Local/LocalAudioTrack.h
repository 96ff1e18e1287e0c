#pragma once
// The microphone of this device. While published it counts as a local audio track for the audio
// manager; a track destroyed while counted is uncounted.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "Pelorix/Track/AudioTrack.h"
#include "Pelorix/Track/LocalTrack.h"
#include "Pelorix/Track/Track.h"
#include "Pelorix/Types/Options/AudioCaptureOptions.h"
#include "platform/webrtc/RTCMediaConstraints.h"

namespace pelorix::sdk {

class LocalAudioTrack : public Track, public LocalTrack, public AudioTrack {
public:
    // A new, stopped microphone track with the processing constraints of `options` (defaults when
    // none). Blocks while the WebRTC queue makes the source and track; not callable on that queue.
    static std::shared_ptr<LocalAudioTrack> createTrack(const std::string& name,
                                                        const std::optional<AudioCaptureOptions>& options = std::nullopt);
    // The optional constraints of the audio source for `options`, each "true" or "false".
    static platform::webrtc::RTCMediaConstraints audioConstraints(const AudioCaptureOptions& options);

    LocalAudioTrack(std::string name, Source source, std::shared_ptr<platform::webrtc::RTCMediaStreamTrack> track);
    ~LocalAudioTrack() override;

    std::optional<PublishOptions> publishOptions() const override { return publishOptionsValue(); }
    Promise<void> mute() override { return _mute(); }
    Promise<void> unmute() override { return _unmute(); }
    // Awaitable forms: return when mute()/unmute() has finished, or throw its error; the caller
    // resumes on the track's queue.
    auto muteAwaitable() { return mute().resumeOn(queue()); }
    auto unmuteAwaitable() { return unmute().resumeOn(queue()); }

    Promise<bool> onPublish() override;
    Promise<bool> onUnpublish() override;

    using Track::add;
    using Track::remove;

private:
    std::atomic<bool> counted_{false};
};

}  // namespace pelorix::sdk
