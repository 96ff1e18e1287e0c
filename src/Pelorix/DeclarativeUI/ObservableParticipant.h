#pragma once
// One participant of a room as a declarative UI observes it: the wrapper registers itself (weakly)
// with the participant and turns its track, mute, subscription-permission, speaking and
// connection-quality events into will-change signals, always sent on the main queue, so that every
// view that reads the wrapper is evaluated again. The accessors answer what a participant tile asks,
// read from the participant at the moment of the call (nothing is cached).
//
// Threads and queues:
// - The accessors may be called from any thread; each one reads the participant's, publications' and
//   tracks' state containers on its own, so two reads in a row may see different states.
// - Participant callbacks arrive on the participant's notification queue ("pelorix.multicast"); there
//   the wrapper only logs and queues the signal. objectWillChange() sends only on the main queue,
//   one signal per callback, in the order the callbacks arrived.
//
// Life: the wrapper holds its participant strongly; the participant's observer set holds the wrapper
// weakly and forgets it when it goes. A queued signal keeps the wrapper alive until it has been sent.
// Wrappers are cheap and disposable: equality and hashing follow the participant's sid, so a list
// rebuilt from new wrappers keeps its rows' identities.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Pelorix/Participant/Participant.h"
#include "Pelorix/Protocols/ParticipantDelegate.h"
#include "Pelorix/Support/Loggable.h"
#include "Pelorix/Types/ConnectionQuality.h"
#include "platform/combine/ObservableObject.h"

namespace pelorix::sdk {

class LocalParticipant;
class RemoteParticipant;
class TrackPublication;
class Track;

class ObservableParticipant : public platform::combine::ObservableObject,
                              public ParticipantDelegate,
                              public Loggable,
                              public std::enable_shared_from_this<ObservableParticipant> {
    struct Passkey {};

public:
    // Makes the wrapper and registers it with the participant's observers.
    static std::shared_ptr<ObservableParticipant> make(std::shared_ptr<Participant> participant);
    ObservableParticipant(Passkey, std::shared_ptr<Participant> participant);

    const std::shared_ptr<Participant>& participant() const { return participant_; }
    // The participant's sid: the wrapper's identity in lists.
    const std::string& id() const { return participant_->sid(); }
    const std::string& sid() const { return participant_->sid(); }
    std::string identity() const { return participant_->identity(); }

    virtual std::shared_ptr<LocalParticipant> asLocal() const;
    virtual std::shared_ptr<RemoteParticipant> asRemote() const;
    // The first video publication of the camera / screen-share source, and the first audio
    // publication of any source, in the order the participant lists its publications.
    virtual std::shared_ptr<TrackPublication> firstCameraPublication() const;
    virtual std::shared_ptr<TrackPublication> firstScreenSharePublication() const;
    virtual std::shared_ptr<TrackPublication> firstAudioPublication() const;
    // The track that can be played: a video track of an unmuted, subscribed publication (the track
    // returned always adopts VideoTrack), an audio track of an unmuted publication (always adopts
    // AudioTrack); null otherwise.
    virtual std::shared_ptr<Track> firstCameraVideoTrack() const;
    virtual std::shared_ptr<Track> firstScreenShareVideoTrack() const;
    virtual std::shared_ptr<Track> firstAudioTrack() const;
    // Whether the camera video / the audio can be played (a screen share does not count as video).
    virtual bool firstVideoAvailable() const;
    virtual bool firstAudioAvailable() const;
    virtual bool isSpeaking() const;
    virtual std::optional<Participant::Timestamp> joinedAt() const;
    virtual ConnectionQuality connectionQuality() const;

    // Equal when the participants' sids are equal; the hash is the sid's alone.
    bool operator==(const ObservableParticipant& other) const { return sid() == other.sid(); }
    size_t hashValue() const { return std::hash<std::string>{}(sid()); }

    // --- ParticipantDelegate (participant's notification queue) ---------------------------------
    void participantDidSubscribe(RemoteParticipant&, const std::shared_ptr<RemoteTrackPublication>&,
                                 const std::shared_ptr<Track>& track) override;
    void participantDidUnsubscribePublication(RemoteParticipant&, const std::shared_ptr<RemoteTrackPublication>&,
                                              const std::shared_ptr<Track>& track) override;
    void participantPublicationDidUpdateCanSubscribe(RemoteParticipant&, const std::shared_ptr<RemoteTrackPublication>&,
                                                     bool allowed) override;
    void participantPublicationDidUpdateMuted(Participant&, const std::shared_ptr<TrackPublication>&,
                                              bool muted) override;
    void localParticipantDidPublish(LocalParticipant&, const std::shared_ptr<LocalTrackPublication>&) override;
    void localParticipantDidUnpublish(LocalParticipant&, const std::shared_ptr<LocalTrackPublication>&) override;
    void participantDidUpdateSpeaking(Participant&, bool speaking) override;
    void participantDidUpdateConnectionQuality(Participant&, ConnectionQuality quality) override;

private:
    // The hash as a signed decimal, as the log lines print it.
    std::string hashText() const;
    // Queues one will-change signal on the main queue.
    void notifyWillChange();

    const std::shared_ptr<Participant> participant_;
};

}  // namespace pelorix::sdk

template <>
struct std::hash<pelorix::sdk::ObservableParticipant> {
    size_t operator()(const pelorix::sdk::ObservableParticipant& p) const { return p.hashValue(); }
};
