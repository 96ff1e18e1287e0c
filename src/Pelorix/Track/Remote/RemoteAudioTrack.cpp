/*
 * Plays the audio of another participant and reports it to the audio manager while it is started.
 * Start and stop run the base class's change first, and counted_ ensures that each reported start
 * is matched by one stop, from stop() or from the destructor.
 */
#include "Pelorix/Track/Remote/RemoteAudioTrack.h"

#include "Pelorix/Track/Support/AudioManager.h"

namespace pelorix::sdk {

RemoteAudioTrack::RemoteAudioTrack(std::string name, Source source,
                                   std::shared_ptr<platform::webrtc::RTCMediaStreamTrack> track)
    : Track(std::move(name), Kind::audio, source, std::move(track)) {}

RemoteAudioTrack::~RemoteAudioTrack() {
    if (counted_.exchange(false)) AudioManager::shared()->trackDidStop(AudioManager::Type::remote);
}

double RemoteAudioTrack::volume() const {
    auto audio = std::dynamic_pointer_cast<platform::webrtc::RTCAudioTrack>(mediaTrack());
    auto source = audio ? audio->source() : nullptr;
    // The source's scale is ten times the one used here: a source volume of 5 reads as 0.5, and
    // setVolume(0.5) writes 5.
    return source ? source->volume() / 10.0 : 0.0;
}

void RemoteAudioTrack::setVolume(double volume) {
    auto audio = std::dynamic_pointer_cast<platform::webrtc::RTCAudioTrack>(mediaTrack());
    if (auto source = audio ? audio->source() : nullptr) source->setVolume(volume * 10.0);
}

Promise<bool> RemoteAudioTrack::start() {
    auto self = std::static_pointer_cast<RemoteAudioTrack>(shared_from_this());
    return Track::start().then(queue(), [self](bool changed) {
        // A repeated start comes with changed false, so the track is counted once however often it
        // is started.
        if (changed && !self->counted_.exchange(true)) AudioManager::shared()->trackDidStart(AudioManager::Type::remote);
        return changed;
    });
}

Promise<bool> RemoteAudioTrack::stop() {
    auto self = std::static_pointer_cast<RemoteAudioTrack>(shared_from_this());
    return Track::stop().then(queue(), [self](bool changed) {
        if (changed && self->counted_.exchange(false)) AudioManager::shared()->trackDidStop(AudioManager::Type::remote);
        return changed;
    });
}

}  // namespace pelorix::sdk
