/*
 * Keeps the publications of a remote member in step with the server's info and attaches media to
 * them as it arrives. updateFromInfo() compares the info's tracks with the filed ones: with A and
 * B filed and A and C listed, A is updated, C is made and B goes to unpublish().
 * addSubscribedMediaTrack() needs a publication already filed, so the info naming a sid has to be
 * applied before its media track comes. unpublish() takes the entry out of the table at once but
 * announces it only after the track has stopped. cleanUp() does this for the filed publications,
 * then announces the leave.
 */
#include "Pelorix/Participant/RemoteParticipant.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Publications/RemoteTrackPublication.h"
#include "Pelorix/Track/Remote/RemoteAudioTrack.h"
#include "Pelorix/Track/Remote/RemoteVideoTrack.h"
#include "Pelorix/Track/TrackInternals.h"
#include "Pelorix/Types/Errors.h"

namespace pelorix::sdk {

std::shared_ptr<RemoteParticipant> RemoteParticipant::make(const std::string& sid,
                                                           const std::optional<ParticipantInfo>& info,
                                                           std::shared_ptr<Room> room) {
    return make(sid, info ? &*info : nullptr, std::move(room));
}

std::shared_ptr<RemoteParticipant> RemoteParticipant::make(const std::string& sid, const ParticipantInfo* info,
                                                           std::shared_ptr<Room> room) {
    auto participant = std::make_shared<RemoteParticipant>(Passkey{}, sid, info ? info->identity() : std::string(),
                                                           info ? info->name() : std::string(), std::move(room));
    // The observer goes in after make_shared, since it needs shared_from_this(), and before the
    // first info, so that non-empty metadata in that info already raises its events.
    participant->installStateObserver();
    if (info) participant->updateFromInfo(*info);
    return participant;
}

RemoteParticipant::RemoteParticipant(Passkey, std::string sid, std::string identity, std::string name,
                                     std::shared_ptr<Room> room)
    : Participant(std::move(sid), std::move(identity), std::move(name), std::move(room)) {}

std::shared_ptr<RemoteTrackPublication> RemoteParticipant::getTrackPublication(const std::string& sid) const {
    return state().read([&](const State& s) -> std::shared_ptr<RemoteTrackPublication> {
        // Null means either that the sid is not filed or that it is filed with a publication of
        // another class.
        auto it = s.tracks.find(sid);
        return it == s.tracks.end() ? nullptr : std::dynamic_pointer_cast<RemoteTrackPublication>(it->second);
    });
}

void RemoteParticipant::updateFromInfo(const ParticipantInfo& info) {
    // Goes first, so that identity, name and metadata are in place before a publish or unpublish
    // notice is queued below.
    Participant::updateFromInfo(info);
    auto self = std::static_pointer_cast<RemoteParticipant>(shared_from_this());

    std::vector<std::shared_ptr<RemoteTrackPublication>> created;
    for (const auto& trackInfo : info.tracks()) {
        auto publication = getTrackPublication(trackInfo.sid());
        if (!publication) {
            // A sid the info names twice: the publication made for its first entry, not yet filed.
            for (const auto& made : created) {
                if (made->sid() == trackInfo.sid()) publication = made;
            }
        }
        if (publication) {
            publication->updateFromInfo(trackInfo);
        } else {
            if (created.empty()) created.reserve(info.tracks_size());
            created.push_back(RemoteTrackPublication::make(trackInfo, nullptr, self));
        }
    }
    // The new publications are filed in one write (each write copies the state for its observer);
    // they have no track yet, so there is no track sid to set.
    if (!created.empty()) {
        state().mutate([&](State& s) {
            for (const auto& publication : created) s.tracks[publication->sid()] = publication;
        });
        // New publications are announced only while the room is connected; otherwise, or once the
        // room is gone, they are filed in silence.
        if (auto room = roomInterface(); room && room->connectionState().isConnected()) {
            for (const auto& publication : created) {
                auto text = publication->description();
                delegates().notify(
                    [self, publication](ParticipantDelegate& d) { d.remoteParticipantDidPublish(*self, publication); },
                    [text] { return "participant.didPublish " + text; });
                notifyRoom(
                    [self, publication](RoomDelegateBridged& d, Room& room) {
                        d.roomParticipantDidPublishPublication(room, self, publication);
                    },
                    [text] { return "room.didPublish " + text; });
            }
        }
    }

    // Whether the info lists the sid: a scan of the few tracks a participant has; a longer list is
    // copied as sorted sids (pointing into the info) once, so that a huge list costs n log n.
    constexpr int kScanned = 16;
    std::vector<std::string_view> sorted;
    // This test and the one in listed() have to agree: with 17 tracks both take the sorted path,
    // with 16 both scan. If only listed() took it, the search would run on an empty list and each
    // filed publication would look vanished.
    if (info.tracks_size() > kScanned) {
        sorted.reserve(info.tracks_size());
        for (const auto& trackInfo : info.tracks()) sorted.push_back(trackInfo.sid());
        std::sort(sorted.begin(), sorted.end());
    }
    auto listed = [&](const std::string& sid) {
        if (info.tracks_size() > kScanned)
            return std::binary_search(sorted.begin(), sorted.end(), std::string_view(sid));
        return std::any_of(info.tracks().begin(), info.tracks().end(),
                           [&](const TrackInfo& trackInfo) { return trackInfo.sid() == sid; });
    };
    // The publications the server no longer lists, found in one read (no copy of the table).
    auto vanished = state().read([&](const State& s) {
        std::vector<std::shared_ptr<RemoteTrackPublication>> result;
        for (const auto& [sid, publication] : s.tracks) {
            // Looks only at the info, not at the state, which is being read here. The publications
            // made above are in the info and so stay; an info without tracks makes all the remote
            // ones vanish.
            if (listed(sid)) continue;
            if (auto remote = std::dynamic_pointer_cast<RemoteTrackPublication>(publication)) {
                result.push_back(std::move(remote));
            }
        }
        return result;
    });
    if (vanished.empty()) return;
    std::vector<Promise<void>> removals;
    removals.reserve(vanished.size());
    // Called once the read is over, because unpublish() writes the same state.
    for (const auto& remote : vanished) removals.push_back(unpublish(remote, true));
    std::weak_ptr<RemoteParticipant> weak = self;
    all(queue(), std::move(removals)).catchError(queue(), [weak](std::exception_ptr error) {
        if (auto p = weak.lock()) p->log("Failed to unpublish with error: " + errorDescription(error));
    });
}

void RemoteParticipant::raiseFailedToSubscribe(const std::string& sid, std::exception_ptr error) {
    // Identifies the track by sid alone, since there may be no publication to hand to the
    // observers.
    auto self = std::static_pointer_cast<RemoteParticipant>(shared_from_this());
    delegates().notify([self, sid, error](ParticipantDelegate& d) { d.participantDidFailToSubscribe(*self, sid, error); },
                       [sid] { return "participant.didFailToSubscribe trackSid: " + sid; });
    notifyRoom(
        [self, sid, error](RoomDelegateBridged& d, Room& room) { d.roomParticipantDidFailToSubscribe(room, self, sid, error); },
        [sid] { return "room.didFailToSubscribe trackSid: " + sid; });
}

// Wraps the media track in an SDK track, binds it to its publication and starts it. A sid with no
// publication and a kind other than audio or video fail alike: the observers are told through
// raiseFailedToSubscribe() and the caller gets a rejected promise.
Promise<void> RemoteParticipant::addSubscribedMediaTrack(
    const std::shared_ptr<platform::webrtc::RTCMediaStreamTrack>& rtcTrack, const std::string& sid) {
    auto publication = getTrackPublication(sid);
    if (!publication) {
        std::string existing;
        for (const auto& [key, value] : tracks()) existing += (existing.empty() ? "" : ", ") + key;
        log("Could not subscribe to mediaTrack " + sid + ", unable to locate track publication. existing sids: (" +
                existing + ")",
            LogLevel::error);
        auto error = std::make_exception_ptr(TrackError::state("Could not find published track with sid: " + sid));
        raiseFailedToSubscribe(sid, error);
        return Promise<void>::rejected(error);
    }
    std::shared_ptr<Track> track;
    // A null media track gives an empty kind and so ends in the unsupported branch.
    std::string kind = rtcTrack ? rtcTrack->kind() : std::string();
    if (kind == "audio") {
        track = std::make_shared<RemoteAudioTrack>(publication->name(), publication->source(), rtcTrack);
    } else if (kind == "video") {
        track = std::make_shared<RemoteVideoTrack>(publication->name(), publication->source(), rtcTrack);
    } else {
        auto error = std::make_exception_ptr(TrackError::type("Unsupported type: " + kind));
        raiseFailedToSubscribe(sid, error);
        return Promise<void>::rejected(error);
    }
    // Set before addTrack(), which asks the publication for its track in order to give it the sid.
    publication->set(track);
    publication->setSubscriptionAllowed(true);
    TrackInternals::setSid(*track, publication->sid());
    addTrack(publication);

    auto self = std::static_pointer_cast<RemoteParticipant>(shared_from_this());
    // The subscribe events wait for start() to succeed; if it fails, they are not queued and the
    // error reaches the caller in the returned promise. The strong captures keep participant,
    // publication and track alive until then.
    return track->start().then(queue(), [self, publication, track](bool) {
        auto text = publication->description();
        self->delegates().notify(
            [self, publication, track](ParticipantDelegate& d) { d.participantDidSubscribe(*self, publication, track); },
            [text] { return "participant.didSubscribe " + text; });
        self->notifyRoom(
            [self, publication, track](RoomDelegateBridged& d, Room& room) {
                d.roomParticipantDidSubscribePublication(room, self, publication, track);
            },
            [text] { return "room.didSubscribe " + text; });
    });
}

Promise<void> RemoteParticipant::unpublish(const std::shared_ptr<RemoteTrackPublication>& publication, bool notify) {
    // Erased first, so lookups by sid miss the publication while its track is still stopping. If
    // the sid is no longer filed, the erase does nothing.
    state().mutate([&](State& s) { s.tracks.erase(publication->sid()); });
    std::weak_ptr<RemoteParticipant> weak = std::static_pointer_cast<RemoteParticipant>(shared_from_this());
    auto text = publication->description();
    // Used by both paths below. It holds the publication strongly, since the table no longer does,
    // and the participant weakly, so that a pending stop does not by itself keep the participant
    // alive.
    auto unpublishNotice = [weak, publication, notify, text] {
        auto self = weak.lock();
        if (!self || !notify) return;
        self->delegates().notify(
            [self, publication](ParticipantDelegate& d) { d.remoteParticipantDidUnpublish(*self, publication); },
            [text] { return "participant.didUnpublish " + text; });
        self->notifyRoom(
            [self, publication](RoomDelegateBridged& d, Room& room) {
                d.roomParticipantDidUnpublishPublication(room, self, publication);
            },
            [text] { return "room.didUnpublish " + text; });
    };
    auto track = publication->track();
    // With no track to stop, the notice still goes through the participant's queue, so both paths
    // raise it there.
    if (!track) return Promise<void>::fulfilled().then(queue(), unpublishNotice);
    // The track is stopped before the publication is dropped: a remote audio track leaves the audio
    // manager's count only when it stops.
    return track->stop().then(queue(), [weak, publication, track, notify, text, unpublishNotice](bool) {
        // A publication with a track gives two events to each set of observers, unsubscribe and
        // then unpublish; one without a track gives the second alone.
        if (auto self = weak.lock(); self && notify) {
            self->delegates().notify(
                [self, publication, track](ParticipantDelegate& d) {
                    d.participantDidUnsubscribePublication(*self, publication, track);
                },
                [text] { return "participant.didUnsubscribe " + text; });
            self->notifyRoom(
                [self, publication, track](RoomDelegateBridged& d, Room& room) {
                    d.roomParticipantDidUnsubscribePublication(room, self, publication, track);
                },
                [text] { return "room.didUnsubscribe " + text; });
        }
        unpublishNotice();
    });
}

Promise<void> RemoteParticipant::unpublishAll(bool notify) {
    std::vector<Promise<void>> removals;
    // tracks() returns a copy, so unpublish() can erase entries from the state during the loop.
    for (const auto& [sid, publication] : tracks()) {
        if (auto remote = std::dynamic_pointer_cast<RemoteTrackPublication>(publication)) {
            removals.push_back(unpublish(remote, notify));
        }
    }
    return all(queue(), std::move(removals));
}

// Names the base method to bypass the override below, so no leave is announced; with notify false
// the unpublish events are left out too. The reset can still raise speaking and quality events
// through the state observer.
Promise<void> RemoteParticipant::cleanUpUnannounced() { return Participant::cleanUp(false); }

Promise<void> RemoteParticipant::cleanUp(bool notify) {
    // Held strongly, unlike in the base method, so the participant lives until its leave is
    // queued.
    auto self = std::static_pointer_cast<RemoteParticipant>(shared_from_this());
    // Runs after the base has reset the state. The test below still works then, because the reset
    // keeps the identity and does not touch the stored info.
    return Participant::cleanUp(notify).then(queue(), [self] {
        // A participant the room knows only from a track's stream id (the server never listed it,
        // nor told its departure, which names it) never joined: its end is no leave.
        if (!self->info() && self->identity().empty()) {
            self->log("no leave for a participant the server never listed: " + self->sid(), LogLevel::debug, __FILE__,
                      "cleanUp");
            return;
        }
        // Does not depend on notify: cleanUp(false) silences the unpublish events, not the leave.
        self->notifyRoom(
            [self](RoomDelegateBridged& d, Room& room) { d.roomParticipantDidLeave(room, self); },
            [] { return std::string("room.participantDidLeave"); });
    });
}

}  // namespace pelorix::sdk
