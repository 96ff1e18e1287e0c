#pragma once
// The user of this client. Made by the room from the join response; holds the subscription
// permissions it grants the others (sent each time the engine becomes connected), reports its own
// permission changes, and keeps its local publications. Publishing itself is added on top of this.
//
// Threads: any thread may call these; promise steps run on queue() ("PelorixSDK.participant"). The
// permission fields are guarded; updateFromInfo()/set(permissions) run on the caller's thread and
// only queue events.

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Pelorix/Participant/Participant.h"
#include "Pelorix/Protos/pelorix_rtc.pb.h"
#include "Pelorix/Types/Options/PublishOptions.h"
#include "Pelorix/Types/ParticipantTrackPermission.h"
#include "Pelorix/Types/Reliability.h"
#include "platform/dispatch/ThreadAnnotations.h"

namespace pelorix::sdk {

class Engine;
class LocalTrack;
class LocalTrackPublication;
class LocalVideoTrack;
class LocalAudioTrack;

class LocalParticipant final : public Participant {
    struct Passkey {};

public:
    // Everyone allowed, no per-participant permissions; the info is applied when given.
    static std::shared_ptr<LocalParticipant> make(const std::string& sid, const std::string& identity,
                                                  const std::string& name, std::shared_ptr<Room> room,
                                                  const std::optional<ParticipantInfo>& info = std::nullopt);
    LocalParticipant(Passkey, std::string sid, std::string identity, std::string name, std::shared_ptr<Room> room);

    std::vector<std::shared_ptr<LocalTrackPublication>> localAudioTracks() const;
    std::vector<std::shared_ptr<LocalTrackPublication>> localVideoTracks() const;
    std::shared_ptr<LocalTrackPublication> getTrackPublication(const std::string& sid) const;
    using Participant::getTrackPublication;

    bool allParticipantsAllowed() const;
    std::vector<std::shared_ptr<ParticipantTrackPermission>> trackPermissions() const;
    // Stores both, then sendTrackSubscriptionPermissions().
    Promise<void> setTrackSubscriptionPermissions(bool allParticipantsAllowed,
                                                  std::vector<std::shared_ptr<ParticipantTrackPermission>> trackPermissions);
    // Sends the stored permissions while the engine is connected; resolves at once otherwise.
    Promise<void> sendTrackSubscriptionPermissions();
    // Sends again the mute state of every publication whose last mute signal failed (each time the
    // engine becomes connected). Fails with the first failing send.
    Promise<void> resendMuteSignals();
    // The signalling connection was lost: mute signals written to it count as not sent (see
    // TrackPublication::muteSignalsMayBeLost), so the next connected state sends them again.
    void muteSignalsMayBeLost();

    // Publishes a local audio or video track: starts it, waits for a video track's first size (5 s),
    // asks the server to accept it (add-track, 10 s for track_published), adds a send-only
    // transceiver with the track's encodings to the publisher, negotiates, and resolves with the
    // publication once it is filed and announced. Absent options mean the room's defaults for the
    // kind (the track keeps what was passed). A failure after the start stops the track. A second
    // publish of a track whose publish is still on its way joins that publish instead of starting
    // another (which would stop the track on its failure). A publish that a full reconnect cuts off
    // resolves with the publication of its track published again (or fails when it is not); one
    // made on a participant a full reconnect replaced is made on the next one.
    Promise<std::shared_ptr<LocalTrackPublication>> publish(const std::shared_ptr<LocalTrack>& track,
                                                            const std::optional<PublishOptions>& publishOptions = std::nullopt);
    Promise<std::shared_ptr<LocalTrackPublication>> publishVideoTrack(
        const std::shared_ptr<LocalVideoTrack>& track, const std::optional<VideoPublishOptions>& publishOptions = std::nullopt);
    Promise<std::shared_ptr<LocalTrackPublication>> publishAudioTrack(
        const std::shared_ptr<LocalAudioTrack>& track, const std::optional<AudioPublishOptions>& publishOptions = std::nullopt);

    // Source switches: an existing publication of the source is unmuted (enabled) or muted; without
    // one, enabling creates the source's track from the room's default capture options and publishes
    // it (nil for a disabled or unsupported source). A switch-on of a source while one is still on
    // its way joins it, so two quick calls make one publication; a switch-off meanwhile joins it too,
    // and its publication ends muted. The last switch wins, whatever the timing. While the room
    // is to publish a track of the source again after a full reconnect, the switch mutes or unmutes
    // that track instead (and resolves with nil). On a participant a full reconnect replaced, the
    // switch is the next participant's once it exists. Call from any thread but the WebRTC queue (track
    // creation blocks on it); results arrive on queue().
    Promise<std::shared_ptr<LocalTrackPublication>> set(Track::Source source, bool enabled);
    Promise<std::shared_ptr<LocalTrackPublication>> setCamera(bool enabled) { return set(Track::Source::camera, enabled); }
    Promise<std::shared_ptr<LocalTrackPublication>> setMicrophone(bool enabled) {
        return set(Track::Source::microphone, enabled);
    }
    Promise<std::shared_ptr<LocalTrackPublication>> setScreenShare(bool enabled) {
        return set(Track::Source::screenShareVideo, enabled);
    }

    // The local tracks whose publish is on its way, with the options asked (the room publishes them
    // again after a full reconnect that cut them off). A publish whose add-track the signalling's
    // loss left unanswered stays on its way until the room is connected again (and is then made
    // anew), or a full reconnect carries it over, or the room is left.
    std::vector<std::pair<std::shared_ptr<LocalTrack>, std::optional<PublishOptions>>> publishesUnderWay() const;

    // One entry per publication holding a track: the media track's id as cid and the latest
    // TrackInfo (unset when there is none).
    std::vector<TrackPublishedResponse> publishedTracksInfo() const;

    // Removes the publication (first), stops its local track when the room's options ask for it,
    // removes its sender from the publisher and negotiates, marks it unpublished and, with `notify`,
    // raises the local unpublish events. When a step fails the promise fails with its error and the
    // track keeps its sender, so a later unpublish of the same publication can finish the removal.
    // A publication no longer held (one of before a full reconnect) means its track: the track's
    // publication at the room's current local participant is removed, and the track is not
    // published again.
    Promise<void> unpublish(const std::shared_ptr<LocalTrackPublication>& publication, bool notify);
    Promise<void> unpublishAll(bool notify) override;

    // The room is leaving: from now on no publish files a publication here. A publish still on its
    // way fails at its next step with EngineError.state "the room was left while publishing" and
    // stops its track. A new publish fails at once without starting its track: with "publisher is
    // null" once the room has closed its publisher, and with "the room was left while publishing"
    // while the leave is still under way. Called by the room when it disconnects or
    // cleans up, and by cleanUp(). Never undone: the room makes a new local participant for its
    // next session.
    // With `carriedOver` (a full reconnect replaces this participant): from then on a publish made
    // here, or cut off here, follows the track's publish on the room's next local participant, and a
    // source switch here is made there once it exists.
    void endPublishing(bool carriedOver = false);
    bool isPublishingEnded() const { return publishingEnded_.load(); }
    // A full reconnect cut off this participant's publish of `track`: it ends as `republished`.
    void carryPublishInto(const std::shared_ptr<LocalTrack>& track,
                          Promise<std::shared_ptr<LocalTrackPublication>> republished);
    // The room ended the session of the participant that replaced this one: nothing is carried over.
    void endCarryOver() { carriedOver_ = false; }
    // Ends publishing (endPublishing()), unpublishes everything, waits for the publishes that were
    // on their way to settle (each one has stopped its track by then), and resets the state.
    Promise<void> cleanUp(bool notify) override;

    // Sends `data` to the other participants (all of them when `destination` is empty, else those
    // sids) on the publisher's reliable or lossy data channel, with this participant's sid as the
    // sender. Waits for the publisher connection first; fails with the engine's or the channel's
    // error. The packet is built on the caller's thread; the send runs on the engine's queue.
    Promise<void> publishData(const std::string& data, Reliability reliability = Reliability::reliable,
                              const std::vector<std::string>& destination = {});

    // Awaitable forms: `co_await local->setCameraAwaitable(true)` runs the promise form and resumes
    // the caller on queue() with its result, or throws its error there.
    auto setAwaitable(Track::Source source, bool enabled) { return set(source, enabled).resumeOn(queue()); }
    auto setCameraAwaitable(bool enabled) { return setAwaitable(Track::Source::camera, enabled); }
    auto setMicrophoneAwaitable(bool enabled) { return setAwaitable(Track::Source::microphone, enabled); }
    auto setScreenShareAwaitable(bool enabled) { return setAwaitable(Track::Source::screenShareVideo, enabled); }
    auto publishVideoAwaitable(const std::shared_ptr<LocalVideoTrack>& track,
                               const std::optional<VideoPublishOptions>& publishOptions = std::nullopt) {
        return publishVideoTrack(track, publishOptions).resumeOn(queue());
    }
    auto publishAudioAwaitable(const std::shared_ptr<LocalAudioTrack>& track,
                               const std::optional<AudioPublishOptions>& publishOptions = std::nullopt) {
        return publishAudioTrack(track, publishOptions).resumeOn(queue());
    }
    auto publishDataAwaitable(const std::string& data, Reliability reliability = Reliability::reliable,
                              const std::vector<std::string>& destination = {}) {
        return publishData(data, reliability, destination).resumeOn(queue());
    }
    auto unpublishAwaitable(const std::shared_ptr<LocalTrackPublication>& publication, bool notify = true) {
        return unpublish(publication, notify).resumeOn(queue());
    }
    auto unpublishAllAwaitable(bool notify = true) { return unpublishAll(notify).resumeOn(queue()); }
    auto setTrackSubscriptionPermissionsAwaitable(bool allParticipantsAllowed,
                                                  std::vector<std::shared_ptr<ParticipantTrackPermission>> trackPermissions) {
        return setTrackSubscriptionPermissions(allParticipantsAllowed, std::move(trackPermissions)).resumeOn(queue());
    }

    // Bridged forms for host code that takes a promise object: the same promises; the operations
    // without a result resolve with a null value.
    Promise<std::shared_ptr<LocalTrackPublication>> setCameraBridged(bool enabled) { return setCamera(enabled); }
    Promise<std::shared_ptr<LocalTrackPublication>> setMicrophoneBridged(bool enabled) { return setMicrophone(enabled); }
    Promise<std::shared_ptr<LocalTrackPublication>> setScreenShareBridged(bool enabled) { return setScreenShare(enabled); }
    Promise<std::shared_ptr<LocalTrackPublication>> publishVideoTrackBridged(
        const std::shared_ptr<LocalVideoTrack>& track, const std::optional<VideoPublishOptions>& publishOptions) {
        return publishVideoTrack(track, publishOptions);
    }
    Promise<std::shared_ptr<LocalTrackPublication>> publishAudioTrackBridged(
        const std::shared_ptr<LocalAudioTrack>& track, const std::optional<AudioPublishOptions>& publishOptions) {
        return publishAudioTrack(track, publishOptions);
    }
    Promise<std::nullptr_t> unpublishBridged(const std::shared_ptr<LocalTrackPublication>& publication) {
        return unpublish(publication, true).then(queue(), [] { return nullptr; });
    }
    Promise<std::nullptr_t> publishDataBridged(const std::string& data, Reliability reliability,
                                               const std::vector<std::string>& destination) {
        return publishData(data, reliability, destination).then(queue(), [] { return nullptr; });
    }
    Promise<std::nullptr_t> setTrackSubscriptionPermissionsBridged(
        bool allParticipantsAllowed, std::vector<std::shared_ptr<ParticipantTrackPermission>> trackPermissions) {
        return setTrackSubscriptionPermissions(allParticipantsAllowed, std::move(trackPermissions))
            .then(queue(), [] { return nullptr; });
    }

    // Dynacast: with the room's `dynacast` option on, hands the server's subscribed qualities of a
    // local video track to its publication, which switches the sender's layers on its own queue
    // (serialised with its sender re-computation). Fulfilled once applied; at once when there is
    // nothing to do.
    Promise<void> onSubscribedQualitiesUpdate(const std::string& trackSid,
                                              const std::vector<SubscribedQuality>& subscribedQualities);

    // Stores the permissions; when they changed, raises the permission events.
    bool set(const ParticipantPermissions& permissions) override;
    using Participant::set;

private:
    mutable platform::Mutex mutex_;  // guards the two permission fields
    bool allParticipantsAllowed_ GUARDED_BY(mutex_) = true;
    std::vector<std::shared_ptr<ParticipantTrackPermission>> trackPermissions_ GUARDED_BY(mutex_);
    // Publishes on their way, by the track they publish (guarded by mutex_).
    struct PendingPublish {
        std::weak_ptr<Track> track;
        std::optional<PublishOptions> options;
        Promise<std::shared_ptr<LocalTrackPublication>> result;
    };
    std::vector<PendingPublish> pendingPublishes_ GUARDED_BY(mutex_);
    // What a full reconnect made of the publishes it cut off here: the track's publish again.
    std::map<std::shared_ptr<LocalTrack>, Promise<std::shared_ptr<LocalTrackPublication>>> carriedPublishes_
        GUARDED_BY(mutex_);
    // Set once by endPublishing(). A publish checks it when it registers (under mutex_) and when it
    // files its publication (under publicationGate_, under which endPublishing() sets it): a publish
    // is either among those the clean-up waits for or refused before its track starts, and a
    // publication is either filed before the clean-up lists what to unpublish, or never.
    std::atomic<bool> publishingEnded_{false};
    std::atomic<bool> carriedOver_{false};  // set (before the flag above) by endPublishing(true)
    std::mutex publicationGate_;  // guards no field (the flag is atomic): it only orders filing against the end

    // Switch-ons that create and publish a track, by source. switchMutex_ is held over a whole
    // switch-on until its publish has begun, so a second one always finds the first.
    platform::Mutex switchMutex_;
    std::map<Track::Source, Promise<std::shared_ptr<LocalTrackPublication>>> pendingSourceSwitches_
        GUARDED_BY(switchMutex_);
    // The last switch of each source; a switch-on's publication follows it once published.
    std::map<Track::Source, bool> lastSwitches_ GUARDED_BY(switchMutex_);

    // Runs on the publishing thread after a publish's guards, just before it registers as on its
    // way; set only by tests (ParticipantInternals), before the participant is used.
    std::function<void()> beforePublishRegisters_;
    friend struct ParticipantInternals;

    // unpublish(); `byUser` tells the room, which then no longer publishes the track again after a
    // full reconnect under way.
    Promise<void> removePublication(const std::shared_ptr<LocalTrackPublication>& publication, bool notify, bool byUser);
    // publish(); `byUser` false for the room's publish again after a full reconnect.
    friend class Room;
    Promise<std::shared_ptr<LocalTrackPublication>> publishTrack(const std::shared_ptr<LocalTrack>& track,
                                                                 const std::optional<PublishOptions>& publishOptions,
                                                                 bool byUser);
    // A publish of `track` cut off here by a full reconnect follows its publish again; when that
    // fails, the track is stopped unless the room publishes it.
    Promise<std::shared_ptr<LocalTrackPublication>> followCarriedOver(const std::shared_ptr<Track>& track);
    // The room's current local participant when a full reconnect has replaced this one.
    std::shared_ptr<LocalParticipant> successor() const;
    // The last switch of `source` made here.
    std::optional<bool> lastSwitch(Track::Source source);
    Promise<std::shared_ptr<LocalTrackPublication>> startPublish(const std::shared_ptr<Engine>& engine,
                                                                 const std::shared_ptr<Track>& track,
                                                                 const std::optional<PublishOptions>& publishOptions);
};

}  // namespace pelorix::sdk
