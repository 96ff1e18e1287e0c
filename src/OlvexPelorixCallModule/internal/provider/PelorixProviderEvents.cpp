// The provider's side of the room's and the participants' events: each one becomes host callbacks.
#include <algorithm>
#include <cstdint>
#include <random>
#include <thread>

#include "OlvexPelorixCallModule/internal/provider/ParticipantAvailability.h"
#include "OlvexPelorixCallModule/internal/provider/PelorixProvider.h"
#include "Pelorix/Core/Room.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Publications/RemoteTrackPublication.h"
#include "Pelorix/Track/AudioTrack.h"
#include "Pelorix/Track/Track.h"
#include "Pelorix/Track/VideoTrack.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/uikit/UIApplication.h"

namespace olvex::callmodule {

using pelorix::sdk::ConnectionQuality;
using pelorix::sdk::ConnectionState;
using pelorix::sdk::LocalParticipant;
using pelorix::sdk::LocalTrackPublication;
using pelorix::sdk::Participant;
using pelorix::sdk::RemoteParticipant;
using pelorix::sdk::RemoteTrackPublication;
using pelorix::sdk::Room;
using pelorix::sdk::StreamState;
using pelorix::sdk::Track;
using pelorix::sdk::TrackPublication;
using platform::dispatch::DispatchQueue;

namespace {

std::string streamStateText(StreamState state) { return state == StreamState::active ? "active" : "paused"; }

std::string qualityText(ConnectionQuality quality) {
    switch (quality) {
        case ConnectionQuality::unknown: return "unknown";
        case ConnectionQuality::poor: return "poor";
        case ConnectionQuality::good: return "good";
        case ConnectionQuality::excellent: return "excellent";
    }
    return "unknown";
}

// "<stream state> <kind of the track, as an optional>"
std::string publicationText(const TrackPublication& publication, const std::shared_ptr<Track>& track) {
    std::string kind = track ? "Optional(" + std::string(pelorix::sdk::toString(track->kind())) + ")" : "nil";
    return streamStateText(publication.streamState()) + " " + kind;
}

std::optional<std::string> trackIdOf(const std::shared_ptr<TrackPublication>& publication) {
    auto track = publication ? publication->track() : nullptr;
    if (!track) return std::nullopt;
    return track->id();
}

std::shared_ptr<Track> videoTrackOrNone(const std::shared_ptr<Track>& track) {
    return std::dynamic_pointer_cast<pelorix::sdk::VideoTrack>(track) ? track : nullptr;
}

// Whether a session of `participant`'s identity other than `participant` is in the room.
bool anotherSessionOf(const Room& room, const RemoteParticipant& participant) {
    for (const auto& [sid, other] : room.remoteParticipants()) {
        if (other && other.get() != &participant && other->identity() == participant.identity()) return true;
    }
    return false;
}

// Whether one of the participant's video publications (a camera or a screen share) is subscribed
// and not muted.
bool hasLiveVideo(const Participant& participant) {
    for (const auto& publication : participant.videoTracks()) {
        if (publication->track() && !publication->muted()) return true;
    }
    return false;
}

// The state of an identity in a room, over all of its sessions there.
struct Truth {
    bool present = false;
    bool microphone = false;    // it publishes a microphone
    bool microphoneOn = false;  // one of its microphones is not muted
    std::string audioTrackId;   // the track of its first audio publication, "" without one
    bool video = false;         // hasLiveVideo
    bool audio = false;         // isAudioAvailble
};

Truth truthOf(const Room& room, const std::string& identity) {
    Truth truth;
    for (const auto& [sid, participant] : room.remoteParticipants()) {
        if (!participant || participant->identity() != identity) continue;
        truth.present = true;
        for (const auto& publication : participant->audioTracks()) {
            if (truth.audioTrackId.empty()) {
                auto track = publication->track();
                if (std::dynamic_pointer_cast<pelorix::sdk::AudioTrack>(track)) truth.audioTrackId = track->id();
            }
            if (publication->source() == Track::Source::screenShareAudio) continue;
            truth.microphone = true;
            if (!publication->muted()) truth.microphoneOn = true;
        }
        truth.video = truth.video || hasLiveVideo(*participant);
        truth.audio = truth.audio || isAudioAvailble(*participant);
    }
    return truth;
}

// A fresh random factor in [0, 1): a 32-bit random number times 2^-32, in 32-bit floats.
float randomUnit() {
    thread_local std::mt19937 generator{std::random_device{}()};
    const auto r = static_cast<std::uint32_t>(generator());
    return static_cast<float>(r) * 2.3283064365386963e-10f;
}

}  // namespace

int PelorixProvider::qualityLevel(ConnectionQuality quality) {
    const int raw = static_cast<int>(quality);
    return raw >= 1 && raw <= 3 ? raw - 1 : -1;
}

bool PelorixProvider::isCurrentRoom(const Room& room) const {
    std::lock_guard lock(mutex_);
    if (room_) return room_.get() == &room;
    auto ended = endedRoom_.lock();
    return ended && ended.get() == &room;
}

bool PelorixProvider::isCurrentRoom(const Participant& participant) const {
    auto room = participant.room();
    return room && isCurrentRoom(*room);
}

// --- Room ---------------------------------------------------------------------------------------

void PelorixProvider::roomDidUpdate(Room& room, const ConnectionState& connectionState, const ConnectionState&) {
    if (!isCurrentRoom(room)) return;
    switch (connectionState.kind()) {
        case ConnectionState::Kind::connecting:
            callModule_->setVideoAreaWaitingIndicator(true);
            return;
        case ConnectionState::Kind::connected:
            callModule_->didSessionConnected();
            announcePresentParticipants(room);
            return;
        case ConnectionState::Kind::reconnecting:
            return;
        case ConnectionState::Kind::disconnected:
            break;
    }
    if (auto local = room.localParticipant()) {
        // The camera's publication when there is one: a screen share that happens to come first
        // is not the camera's state.
        std::shared_ptr<TrackPublication> publication = cameraPublication(local);
        if (!publication) {
            const auto videos = local->videoTracks();
            if (!videos.empty()) publication = videos.front();
        }
        if (publication) {
            log("LocalParticipant publication updated state: " + publicationText(*publication, publication->track()));
            callModule_->emitStreamPublishStateChanged(trackIdOf(publication).value_or(""), false, false);
        }
    }
    endSession(&room);
}

void PelorixProvider::reportAvailability(const Room& room, const std::string& identity, bool available) {
    std::lock_guard lock(availabilityMutex_);
    if (!isCurrentRoom(room)) return;
    told_[identity].available = available;
    callModule_->didParticipantAvailable(identity, available);
    settleWordLocked(room, identity);
}

void PelorixProvider::announcePresentParticipants(Room& room) {
    std::lock_guard lock(availabilityMutex_);
    if (!isCurrentRoom(room)) return;
    std::vector<std::string> identities;
    for (const auto& [identity, word] : told_) identities.push_back(identity);
    for (const auto& [sid, participant] : room.remoteParticipants()) {
        if (participant && !participant->identity().empty()) identities.push_back(participant->identity());
    }
    std::sort(identities.begin(), identities.end());
    identities.erase(std::unique(identities.begin(), identities.end()), identities.end());
    for (const auto& identity : identities) settleWordLocked(room, identity);
}

void PelorixProvider::settleWord(const Room& room, const std::string& identity) {
    std::lock_guard lock(availabilityMutex_);
    if (!isCurrentRoom(room)) return;
    settleWordLocked(room, identity);
}

void PelorixProvider::settleWordLocked(const Room& room, const std::string& identity) {
    if (identity.empty()) return;
    const auto truth = truthOf(room, identity);
    auto& word = told_[identity];
    // Presence is judged only in the session's own connected room: one that is connecting,
    // reconnecting or ending reports its participants by their leaves, and the next connect
    // settles them.
    bool live = false;
    {
        std::lock_guard lock(mutex_);
        live = room_.get() == &room;
    }
    if (live && room.connectionState().isConnected() && word.available.value_or(false) != truth.present &&
        (truth.present || word.available)) {
        word.available = truth.present;
        callModule_->didParticipantAvailable(identity, truth.present);
    }
    if (!truth.present) return;
    if (truth.microphone && word.microphoneMuted == truth.microphoneOn) {
        word.microphoneMuted = !truth.microphoneOn;
        callModule_->didMute(identity, truth.audioTrackId, word.microphoneMuted, truth.video);
    }
    if ((word.video || truth.video) && word.video.value_or(false) != truth.video) {
        word.video = truth.video;
        callModule_->drawParticipant(identity, truth.audio, truth.video);
    }
}

void PelorixProvider::roomParticipantDidJoin(Room& room, const std::shared_ptr<RemoteParticipant>& participant) {
    if (!participant) return;
    reportAvailability(room, participant->identity(), true);
}

void PelorixProvider::roomParticipantDidLeave(Room& room, const std::shared_ptr<RemoteParticipant>& participant) {
    if (!participant) return;
    if (anotherSessionOf(room, *participant)) {
        settleWord(room, participant->identity());
        return;
    }
    reportAvailability(room, participant->identity(), false);
}

void PelorixProvider::roomLocalParticipantDidPublishPublication(Room& room,
                                                                const std::shared_ptr<LocalParticipant>& participant,
                                                                const std::shared_ptr<LocalTrackPublication>& publication) {
    if (!isCurrentRoom(room) || !participant || !publication) return;
    bool published = publication->streamState() == StreamState::active;
    switch (publication->kind()) {
        case Track::Kind::video:
            if (publication->source() == Track::Source::camera) {
                // The camera switched off while it was being published: the switch holds, so the
                // new publication is muted and not reported as published.
                applyCameraChoice();
                std::lock_guard lock(mutex_);
                if (cameraChoice_ == false) published = false;
            }
            callModule_->didPublisherVideoAvailable(participant->identity(), trackIdOf(publication), published);
            return;
        case Track::Kind::audio:
            if (publication->source() == Track::Source::microphone) applyMicrophoneChoice(publication);
            callModule_->didPublisherAudioAvailable(participant->identity(), trackIdOf(publication), published);
            return;
        default:
            return;
    }
}

void PelorixProvider::applyMicrophoneChoice(const std::shared_ptr<LocalTrackPublication>& publication) {
    std::optional<bool> choice;
    {
        std::lock_guard lock(mutex_);
        choice = microphoneChoice_;
    }
    // A switch made while no microphone was published (as the room reconnected) holds for it.
    if (!choice || *choice != publication->muted()) return;
    (*choice ? publication->unmute() : publication->mute()).catchError(DispatchQueue::main(), [](std::exception_ptr) {});
}

void PelorixProvider::roomLocalParticipantDidUnpublishPublication(
    Room& room, const std::shared_ptr<LocalParticipant>& participant,
    const std::shared_ptr<LocalTrackPublication>& publication) {
    if (!isCurrentRoom(room) || !participant || !publication) return;
    log("LocalParticipant publication updated state: " + publicationText(*publication, publication->track()));
    callModule_->emitStreamPublishStateChanged(trackIdOf(publication).value_or(""), isAudioAvailble(*participant),
                                               isVideoAvailble(*participant));
}

void PelorixProvider::roomParticipantDidSubscribePublication(Room& room,
                                                             const std::shared_ptr<RemoteParticipant>& participant,
                                                             const std::shared_ptr<RemoteTrackPublication>& publication,
                                                             const std::shared_ptr<Track>& track) {
    if (!isCurrentRoom(room) || !participant || !publication || !track) return;
    // Added before the state is read below: a mute that comes later is reported by its event. A
    // participant heard only through its microphone is observed too, or its mutes would reach
    // nobody.
    participant->add(std::static_pointer_cast<pelorix::sdk::ParticipantDelegate>(shared_from_this()));
    if (track->kind() != Track::Kind::video || publication->kind() != Track::Kind::video) {
        // A microphone that arrives muted, or unmuted after the host last heard it muted (a rejoin,
        // a full reconnect), is reported so: no mute event of this participant said it.
        settleWord(room, participant->identity());
        return;
    }
    log("RemoteParticipant publication new track state: " + publicationText(*publication, track));
    callModule_->setVideoAreaWaitingIndicator(false);
    settlePictureInPicture(videoTrackOrNone(track), participant->identity());
    {
        std::lock_guard lock(availabilityMutex_);
        if (!isCurrentRoom(room)) return;
        callModule_->didRemoteVideoAvailable(participant->identity(), trackIdOf(publication), true,
                                             isAudioAvailble(*participant));
        told_[participant->identity()].video = true;
        // A publication that arrives muted (the camera was switched off before it was published, or
        // before a rejoin published it again) is shown as off unless another video of the
        // participant is on: the mute raised no event here.
        settleWordLocked(room, participant->identity());
    }
}

void PelorixProvider::roomParticipantPublicationDidUpdateStreamState(
    Room& room, const std::shared_ptr<RemoteParticipant>& participant,
    const std::shared_ptr<RemoteTrackPublication>& publication, StreamState) {
    if (!isCurrentRoom(room) || !participant || !publication) return;
    auto track = publication->track();
    log("RemoteParticipant publication updated state: " + publicationText(*publication, track));
    if (publication->kind() == Track::Kind::video && !currentPipTrack()) {
        settlePictureInPicture(videoTrackOrNone(track), participant->identity());
    }
    std::lock_guard lock(availabilityMutex_);
    if (!isCurrentRoom(room)) return;
    const auto truth = truthOf(room, participant->identity());
    const bool audio = isAudioAvailble(*participant);
    // The participant's word on video: whether any of its videos is on.
    callModule_->drawParticipant(participant->identity(), audio, truth.video);
    told_[participant->identity()].video = truth.video;
    if (track) callModule_->emitStreamPublishStateChanged(track->id(), audio, isVideoAvailble(*participant));
    settleWordLocked(room, participant->identity());
}

void PelorixProvider::roomParticipantDidUnsubscribePublication(Room& room,
                                                               const std::shared_ptr<RemoteParticipant>& participant,
                                                               const std::shared_ptr<RemoteTrackPublication>& publication,
                                                               const std::shared_ptr<Track>& track) {
    if (!isCurrentRoom(room) || !participant || !publication) return;
    // Picture-in-picture leaves the ended video for another live one, the same participant's first.
    if (track && track->kind() == Track::Kind::video) settlePictureInPicture(nullptr, "");
    // Observed for as long as any of its tracks is subscribed.
    bool subscribedStill = false;
    for (const auto& [sid, other] : participant->tracks()) {
        if (other != publication && other->track()) subscribedStill = true;
    }
    if (!subscribedStill) {
        participant->remove(std::static_pointer_cast<pelorix::sdk::ParticipantDelegate>(shared_from_this()));
    }

    log("RemoteParticipant publication drops track: " + publicationText(*publication, track));
    const bool video = isVideoAvailble(*participant);
    const bool audio = isAudioAvailble(*participant);
    callModule_->didRemoteStreamDropped(track ? std::optional<std::string>(track->id()) : std::nullopt, video, audio);
    // A participant that stays in a connected session is still there whatever it publishes: the
    // settle after the report says so again.
    if (!video && !audio && !anotherSessionOf(room, *participant)) {
        reportAvailability(room, participant->identity(), false);
    } else {
        settleWord(room, participant->identity());
    }
}

// --- Participants -------------------------------------------------------------------------------

void PelorixProvider::participantDidUpdateConnectionQuality(Participant& participant, ConnectionQuality quality) {
    if (!isCurrentRoom(participant)) return;
    log("connectionQuality: " + qualityText(quality));
    callModule_->qualityConnectionChanged(participant.identity(), qualityLevel(quality));
}

void PelorixProvider::participantDidUpdateSpeaking(Participant& participant, bool) {
    if (!dynamic_cast<RemoteParticipant*>(&participant) || !isCurrentRoom(participant)) return;
    std::weak_ptr<PelorixProvider> weak = weak_from_this();
    std::weak_ptr<Participant> speaker = participant.shared_from_this();
    DispatchQueue::main()->async([weak, speaker] {
        auto self = weak.lock();
        auto participant = speaker.lock();
        if (!self || !participant) return;
        if (platform::uikit::UIApplication::shared().applicationState() != platform::uikit::UIApplication::State::background) {
            self->makeGraphNoisy(participant->identity(), participant->audioLevel());
            self->callModule_->didSpeaking(participant->identity(), participant->audioLevel());
            return;
        }
        self->speakingInBackground(self->room());
    });
}

void PelorixProvider::makeGraphNoisy(const std::string& participantId, float audioLevel) {
    for (int round = 0; round < 19; ++round) {
        const float level = 0.01f + (audioLevel - 0.01f) * randomUnit();
        callModule_->didSpeaking(participantId, level);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// In the background the picture-in-picture follows the loudest remote active speaker. (The local
// participant can be among the speakers; its own video never goes to picture-in-picture.)
void PelorixProvider::speakingInBackground(const std::shared_ptr<Room>& room) {
    if (!room) return;
    const auto speakers = room->activeSpeakers();
    if (speakers.empty()) return;
    std::shared_ptr<Participant> loudest;
    for (const auto& speaker : speakers) {
        if (!loudest || speaker->audioLevel() > loudest->audioLevel()) loudest = speaker;
    }
    if (!loudest || loudest->identity() == currentPipTrackPiD()) return;
    if (!std::dynamic_pointer_cast<RemoteParticipant>(loudest)) return;
    const auto videos = loudest->videoTracks();
    auto track = videos.empty() ? nullptr : videoTrackOrNone(videos.front()->track());
    settlePictureInPicture(track, loudest->identity());
}

void PelorixProvider::participantPublicationDidUpdateMuted(Participant& participant,
                                                           const std::shared_ptr<TrackPublication>& publication,
                                                           bool muted) {
    if (!dynamic_cast<RemoteParticipant*>(&participant) || !publication || !isCurrentRoom(participant)) return;
    auto room = participant.room();
    if (!room) return;
    switch (publication->kind()) {
        case Track::Kind::audio: {
            std::string trackId;
            const auto audios = participant.audioTracks();
            if (!audios.empty()) {
                auto track = audios.front()->track();
                if (std::dynamic_pointer_cast<pelorix::sdk::AudioTrack>(track)) trackId = track->id();
            }
            std::lock_guard lock(availabilityMutex_);
            if (!isCurrentRoom(*room)) return;
            const bool nowMuted = publication->muted();
            callModule_->didMute(participant.identity(), trackId, nowMuted, isVideoAvailble(participant));
            if (publication->source() != Track::Source::screenShareAudio) {
                told_[participant.identity()].microphoneMuted = nowMuted;
            }
            settleWordLocked(*room, participant.identity());
            return;
        }
        case Track::Kind::video: {
            // The video it shows may have ended, or the pinned participant's come back.
            settlePictureInPicture(nullptr, "");
            std::lock_guard lock(availabilityMutex_);
            if (!isCurrentRoom(*room)) return;
            const bool audio = isAudioAvailble(participant);
            // The participant's word on video is whether any of its videos is on, not only this one.
            const bool video = truthOf(*room, participant.identity()).video;
            callModule_->drawParticipant(participant.identity(), audio, video);
            told_[participant.identity()].video = video;
            callModule_->emitStreamPublishStateChanged(trackIdOf(publication).value_or(""), audio, !muted);
            settleWordLocked(*room, participant.identity());
            return;
        }
        default:
            return;
    }
}

}  // namespace olvex::callmodule
