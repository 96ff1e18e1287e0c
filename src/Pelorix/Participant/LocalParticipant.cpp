#include "Pelorix/Participant/LocalParticipant.h"

#include <utility>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Core/SignalClient.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Track/LocalTrack.h"

namespace pelorix::sdk {

namespace {
std::string permissionsText(const ParticipantPermissions& p) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    return std::string("ParticipantPermissions(canSubscribe: ") + b(p.canSubscribe) + ", canPublish: " + b(p.canPublish) +
           ", canPublishData: " + b(p.canPublishData) + ", hidden: " + b(p.hidden) + ", recorder: " + b(p.recorder) + ")";
}
}  // namespace

std::shared_ptr<LocalParticipant> LocalParticipant::make(const std::string& sid, const std::string& identity,
                                                         const std::string& name, std::shared_ptr<Room> room,
                                                         const std::optional<ParticipantInfo>& info) {
    auto participant = std::make_shared<LocalParticipant>(Passkey{}, sid, identity, name, std::move(room));
    participant->installStateObserver();
    if (info) participant->updateFromInfo(*info);
    return participant;
}

LocalParticipant::LocalParticipant(Passkey, std::string sid, std::string identity, std::string name,
                                   std::shared_ptr<Room> room)
    : Participant(std::move(sid), std::move(identity), std::move(name), std::move(room)) {}

std::vector<std::shared_ptr<LocalTrackPublication>> LocalParticipant::localAudioTracks() const {
    std::vector<std::shared_ptr<LocalTrackPublication>> result;
    for (const auto& publication : audioTracks()) {
        if (auto local = std::dynamic_pointer_cast<LocalTrackPublication>(publication)) result.push_back(local);
    }
    return result;
}

std::vector<std::shared_ptr<LocalTrackPublication>> LocalParticipant::localVideoTracks() const {
    std::vector<std::shared_ptr<LocalTrackPublication>> result;
    for (const auto& publication : videoTracks()) {
        if (auto local = std::dynamic_pointer_cast<LocalTrackPublication>(publication)) result.push_back(local);
    }
    return result;
}

std::shared_ptr<LocalTrackPublication> LocalParticipant::getTrackPublication(const std::string& sid) const {
    return state().read([&](const State& s) -> std::shared_ptr<LocalTrackPublication> {
        auto it = s.tracks.find(sid);
        return it == s.tracks.end() ? nullptr : std::dynamic_pointer_cast<LocalTrackPublication>(it->second);
    });
}

bool LocalParticipant::allParticipantsAllowed() const {
    std::lock_guard lock(mutex_);
    return allParticipantsAllowed_;
}

std::vector<std::shared_ptr<ParticipantTrackPermission>> LocalParticipant::trackPermissions() const {
    std::lock_guard lock(mutex_);
    return trackPermissions_;
}

Promise<void> LocalParticipant::setTrackSubscriptionPermissions(
    bool allParticipantsAllowed, std::vector<std::shared_ptr<ParticipantTrackPermission>> trackPermissions) {
    {
        std::lock_guard lock(mutex_);
        allParticipantsAllowed_ = allParticipantsAllowed;
        trackPermissions_ = std::move(trackPermissions);
    }
    return sendTrackSubscriptionPermissions();
}

Promise<void> LocalParticipant::sendTrackSubscriptionPermissions() {
    auto room = this->room();
    if (!room || !room->connectionState().isConnected()) return Promise<void>::fulfilled();
    return room->engine()->signalClient()->sendUpdateSubscriptionPermission(allParticipantsAllowed(),
                                                                               trackPermissions());
}

std::vector<TrackPublishedResponse> LocalParticipant::publishedTracksInfo() const {
    std::vector<TrackPublishedResponse> result;
    for (const auto& [sid, publication] : tracks()) {
        auto track = publication->track();
        if (!track) continue;
        TrackPublishedResponse entry;
        if (track->mediaTrack()) entry.set_cid(track->mediaTrack()->trackId());
        if (auto info = publication->latestInfo()) *entry.mutable_track() = *info;
        result.push_back(std::move(entry));
    }
    return result;
}

Promise<void> LocalParticipant::unpublish(const std::shared_ptr<LocalTrackPublication>& publication, bool notify) {
    state().mutate([&](State& s) { s.tracks.erase(publication->sid()); });
    auto self = std::static_pointer_cast<LocalParticipant>(shared_from_this());
    auto notice = [self, publication, notify] {
        if (!notify) return;
        auto text = publication->description();
        self->delegates().notify(
            [self, publication](ParticipantDelegate& d) { d.localParticipantDidUnpublish(*self, publication); },
            [text] { return "localParticipant.didUnpublish " + text; });
        self->notifyRoom(
            [self, publication](RoomDelegateBridged& d, Room& room) {
                d.roomLocalParticipantDidUnpublishPublication(room, self, publication);
            },
            [text] { return "room.didUnpublish " + text; });
    };
    auto track = publication->track();
    if (!track || !dynamic_cast<LocalTrack*>(track.get())) return Promise<void>::fulfilled().then(queue(), notice);
    auto room = this->room();
    bool stop = !room || room->roomOptions().stopLocalTrackOnUnpublish();
    auto stopped = stop ? track->stop() : Promise<bool>::fulfilled(false);
    return stopped.then(queue(), [track](bool) { return track->onUnpublish(); }).then(queue(), [notice](bool) { notice(); });
}

Promise<void> LocalParticipant::unpublishAll(bool notify) {
    std::vector<Promise<void>> removals;
    for (const auto& [sid, publication] : tracks()) {
        if (auto local = std::dynamic_pointer_cast<LocalTrackPublication>(publication)) {
            removals.push_back(unpublish(local, notify));
        }
    }
    return all(queue(), std::move(removals));
}

bool LocalParticipant::set(const ParticipantPermissions& permissions) {
    bool changed = Participant::set(permissions);
    if (!changed) return false;
    auto self = std::static_pointer_cast<LocalParticipant>(shared_from_this());
    auto text = permissionsText(permissions);
    delegates().notify([self, permissions](ParticipantDelegate& d) { d.participantDidUpdatePermissions(*self, permissions); },
                       [text] { return "participant.didUpdate permissions: " + text; });
    notifyRoom(
        [self, permissions](RoomDelegateBridged& d, Room& room) {
            d.roomParticipantDidUpdatePermissions(room, self, permissions);
        },
        [text] { return "room.didUpdate permissions: " + text; });
    return true;
}

}  // namespace pelorix::sdk
