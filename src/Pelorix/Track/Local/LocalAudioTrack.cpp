/*
 * Builds microphone tracks and keeps the audio manager's count of local tracks in step with their
 * publish state. The factory turns capture options into WebRTC constraints, then makes a source
 * and an enabled media track from them. Publishing and unpublishing go through the base class
 * first, and its answer, whether the state changed, decides if the manager is told. The atomic
 * counted_ flag pairs each reported start with one stop, whether that comes from unpublishing or
 * from destruction.
 */
#include "Pelorix/Track/Local/LocalAudioTrack.h"

#include "Pelorix/Extensions/WebRTCFactory.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Track/Support/AudioManager.h"

namespace pelorix::sdk {

using platform::webrtc::RTCMediaConstraints;

RTCMediaConstraints LocalAudioTrack::audioConstraints(const AudioCaptureOptions& options) {
    auto text = [](bool value) { return std::string(value ? "true" : "false"); };
    // The first, mandatory list stays empty; the settings go in the second list, as optional
    // constraints.
    return RTCMediaConstraints({}, {
                                       {"googEchoCancellation", text(options.echoCancellation())},
                                       {"googAutoGainControl", text(options.autoGainControl())},
                                       {"googNoiseSuppression", text(options.noiseSuppression())},
                                       {"googTypingNoiseDetection", text(options.typingNoiseDetection())},
                                       {"googHighpassFilter", text(options.highpassFilter())},
                                       {"googNoiseSuppression2", text(options.experimentalNoiseSuppression())},
                                       {"googAutoGainControl2", text(options.experimentalAutoGainControl())},
                                   });
}

std::shared_ptr<LocalAudioTrack> LocalAudioTrack::createTrack(const std::string& name,
                                                              const std::optional<AudioCaptureOptions>& options) {
    // sync blocks until the block has run on the WebRTC queue, so a call made from that queue
    // would wait for itself.
    const auto constraints = webRTCQueue()->sync([&] { return audioConstraints(options.value_or(AudioCaptureOptions())); });
    auto source = WebRTCFactory::createAudioSource(constraints);
    auto track = WebRTCFactory::createAudioTrack(source);
    track->setIsEnabled(true);
    return std::make_shared<LocalAudioTrack>(name, Source::microphone, std::move(track));
}

LocalAudioTrack::LocalAudioTrack(std::string name, Source source,
                                 std::shared_ptr<platform::webrtc::RTCMediaStreamTrack> track)
    : Track(std::move(name), Kind::audio, source, std::move(track)) {}

LocalAudioTrack::~LocalAudioTrack() {
    // exchange hands the count to one caller: after an unpublish has cleared the flag, this reads
    // false and the manager is not told twice.
    if (counted_.exchange(false)) AudioManager::shared()->trackDidStop(AudioManager::Type::local);
}

Promise<bool> LocalAudioTrack::onPublish() {
    auto self = std::static_pointer_cast<LocalAudioTrack>(shared_from_this());
    return Track::onPublish().then(queue(), [self](bool changed) {
        // A second publish in a row arrives with changed false and adds nothing. The exchange also
        // guards the count itself: the manager hears of a start when the flag goes from false to
        // true.
        if (changed && !self->counted_.exchange(true)) AudioManager::shared()->trackDidStart(AudioManager::Type::local);
        return changed;
    });
}

Promise<bool> LocalAudioTrack::onUnpublish() {
    auto self = std::static_pointer_cast<LocalAudioTrack>(shared_from_this());
    return Track::onUnpublish().then(queue(), [self](bool changed) {
        if (changed && self->counted_.exchange(false)) AudioManager::shared()->trackDidStop(AudioManager::Type::local);
        return changed;
    });
}

}  // namespace pelorix::sdk
