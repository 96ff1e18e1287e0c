/*
 * Answers a participant tile's questions by reading the participant afresh, and turns delegate
 * callbacks into change signals. Track accessors build on each other: a publication is picked by
 * source or position, then tested for mute, subscription and track type, and the availability
 * flags report whether a track came out. Callbacks carry no state to readers; they funnel into
 * notifyWillChange, after which observers call the accessors again.
 */
#include "Pelorix/DeclarativeUI/ObservableParticipant.h"

#include <cstdint>

#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/TrackPublication.h"
#include "Pelorix/Track/AudioTrack.h"
#include "Pelorix/Track/Track.h"
#include "Pelorix/Track/VideoTrack.h"
#include "platform/dispatch/DispatchQueue.h"

namespace pelorix::sdk {

namespace {

using Publications = std::vector<std::shared_ptr<TrackPublication>>;

// Returns the earliest match in list order, or null if there is none. For sources
// screenShareVideo, camera, camera, a search for camera gives the second entry. Entries must not
// be null, as each is dereferenced.
std::shared_ptr<TrackPublication> firstOfSource(const Publications& publications, Track::Source source) {
    for (const auto& publication : publications) {
        if (publication->source() == source) return publication;
    }
    return nullptr;
}

// The video track of an unmuted, subscribed publication.
std::shared_ptr<Track> playableVideoTrack(const std::shared_ptr<TrackPublication>& publication) {
    if (!publication || publication->muted() || !publication->subscribed()) return nullptr;
    auto track = publication->track();
    // The cast is only a type test, and the original shared pointer is returned. A publication
    // without a track also ends here as null, since dynamic_cast of a null pointer yields null.
    return dynamic_cast<VideoTrack*>(track.get()) ? track : nullptr;
}

// Keeps a missing value distinct from an empty one in the log: no value gives nil, an empty string
// gives Optional("") and abc gives Optional("abc").
std::string optionalText(const std::optional<std::string>& value) {
    return value ? "Optional(\"" + *value + "\")" : "nil";
}

}  // namespace

std::shared_ptr<ObservableParticipant> ObservableParticipant::make(std::shared_ptr<Participant> participant) {
    auto wrapper = std::make_shared<ObservableParticipant>(Passkey{}, std::move(participant));
    // Registration has to wait until make_shared has returned, because the observer set is given a
    // shared pointer and notifyWillChange relies on shared_from_this, neither of which works
    // inside the constructor. The participant must not be null.
    wrapper->participant_->add(std::static_pointer_cast<ParticipantDelegate>(wrapper));
    return wrapper;
}

ObservableParticipant::ObservableParticipant(Passkey, std::shared_ptr<Participant> participant)
    : participant_(std::move(participant)) {}

// Null when the participant is not a local one, so callers can use the result as the test for its
// kind.
std::shared_ptr<LocalParticipant> ObservableParticipant::asLocal() const {
    return std::dynamic_pointer_cast<LocalParticipant>(participant_);
}

std::shared_ptr<RemoteParticipant> ObservableParticipant::asRemote() const {
    return std::dynamic_pointer_cast<RemoteParticipant>(participant_);
}

std::shared_ptr<TrackPublication> ObservableParticipant::firstCameraPublication() const {
    return firstOfSource(participant_->videoTracks(), Track::Source::camera);
}

std::shared_ptr<TrackPublication> ObservableParticipant::firstScreenSharePublication() const {
    return firstOfSource(participant_->videoTracks(), Track::Source::screenShareVideo);
}

std::shared_ptr<TrackPublication> ObservableParticipant::firstAudioPublication() const {
    auto audio = participant_->audioTracks();
    // Calling front on an empty list is undefined behaviour, hence the check first.
    return audio.empty() ? nullptr : audio.front();
}

// Judges only the first camera publication. If that one is muted and a second camera publication
// is not, the result is still null, because no later entry is tried.
std::shared_ptr<Track> ObservableParticipant::firstCameraVideoTrack() const {
    return playableVideoTrack(firstCameraPublication());
}

std::shared_ptr<Track> ObservableParticipant::firstScreenShareVideoTrack() const {
    return playableVideoTrack(firstScreenSharePublication());
}

std::shared_ptr<Track> ObservableParticipant::firstAudioTrack() const {
    // Audio asks only for an unmuted publication, not for a subscription.
    auto publication = firstAudioPublication();
    // Adding a subscription test here would make firstAudioAvailable false for audio that is
    // unmuted but not subscribed.
    if (!publication || publication->muted()) return nullptr;
    auto track = publication->track();
    return dynamic_cast<AudioTrack*>(track.get()) ? track : nullptr;
}

// Turns false as soon as the camera is muted, even though firstCameraPublication still returns the
// publication.
bool ObservableParticipant::firstVideoAvailable() const { return firstCameraVideoTrack() != nullptr; }

bool ObservableParticipant::firstAudioAvailable() const { return firstAudioTrack() != nullptr; }

bool ObservableParticipant::isSpeaking() const { return participant_->isSpeaking(); }

std::optional<Participant::Timestamp> ObservableParticipant::joinedAt() const { return participant_->joinedAt(); }

ConnectionQuality ObservableParticipant::connectionQuality() const { return participant_->connectionQuality(); }

// The cast to a signed type makes large hashes print as negative numbers: with a 64-bit size_t, a
// hash of 2^64 - 1 prints as -1. Equal sids give equal text within a run, so log lines of one
// participant can be matched.
std::string ObservableParticipant::hashText() const {
    return std::to_string(static_cast<int64_t>(hashValue()));
}

// Needs a wrapper owned by a shared_ptr, which make ensures; shared_from_this throws otherwise.
// Sending directly from a callback would signal observers on the notification queue instead of the
// main queue.
void ObservableParticipant::notifyWillChange() {
    // The block keeps the wrapper alive until its signal has gone out.
    platform::dispatch::DispatchQueue::main()->async([self = shared_from_this()] { self->objectWillChange().send(); });
}

void ObservableParticipant::participantDidSubscribe(RemoteParticipant&, const std::shared_ptr<RemoteTrackPublication>&,
                                                    const std::shared_ptr<Track>& track) {
    // The sid is optional, and a null track is logged as nil in the same way as a track without a
    // sid.
    log(hashText() + " didSubscribe remoteTrack: " + optionalText(track ? track->sid() : std::nullopt),
        LogLevel::debug, __FILE__, "participant(_:didSubscribe:track:)");
    notifyWillChange();
}

void ObservableParticipant::participantDidUnsubscribePublication(RemoteParticipant&,
                                                                 const std::shared_ptr<RemoteTrackPublication>&,
                                                                 const std::shared_ptr<Track>& track) {
    log(hashText() + " didUnsubscribe remoteTrack: " + optionalText(track ? track->sid() : std::nullopt),
        LogLevel::debug, __FILE__, "participant(_:didUnsubscribe:track:)");
    notifyWillChange();
}

void ObservableParticipant::participantPublicationDidUpdateCanSubscribe(RemoteParticipant&,
                                                                        const std::shared_ptr<RemoteTrackPublication>&,
                                                                        bool allowed) {
    // The allowed flag goes only into the log; the signal itself has no payload.
    log(hashText() + " didUpdate allowed: " + (allowed ? "true" : "false"), LogLevel::debug, __FILE__,
        "participant(_:didUpdate:permission:)");
    notifyWillChange();
}

// A mute change can flip the result of the playable track accessors, so views that show them have
// to be evaluated again.
void ObservableParticipant::participantPublicationDidUpdateMuted(Participant&, const std::shared_ptr<TrackPublication>&,
                                                                 bool muted) {
    log(hashText() + " didUpdate muted: " + (muted ? "true" : "false"), LogLevel::debug, __FILE__,
        "participant(_:didUpdate:muted:)");
    notifyWillChange();
}

// Publishing can change which publication comes first for a source, and with it the accessors'
// answers.
void ObservableParticipant::localParticipantDidPublish(LocalParticipant&, const std::shared_ptr<LocalTrackPublication>&) {
    notifyWillChange();
}

void ObservableParticipant::localParticipantDidUnpublish(LocalParticipant&,
                                                         const std::shared_ptr<LocalTrackPublication>&) {
    notifyWillChange();
}

// The speaking flag is ignored because isSpeaking reads it from the participant when a view asks.
void ObservableParticipant::participantDidUpdateSpeaking(Participant&, bool) { notifyWillChange(); }

// The new quality is likewise left to connectionQuality, which may already return a later value by
// the time the signal is delivered.
void ObservableParticipant::participantDidUpdateConnectionQuality(Participant&, ConnectionQuality) {
    notifyWillChange();
}

}  // namespace pelorix::sdk
