#pragma once
// The user of this client. Made by the room from the join response; holds the subscription
// permissions it grants the others (sent each time the engine becomes connected), reports its own
// permission changes, and keeps its local publications. Publishing itself is added on top of this.
//
// Threads: any thread may call these; promise steps run on queue() ("PelorixSDK.participant"). The
// permission fields are guarded; updateFromInfo()/set(permissions) run on the caller's thread and
// only queue events.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Pelorix/Participant/Participant.h"
#include "Pelorix/Protos/pelorix_rtc.pb.h"
#include "Pelorix/Types/ParticipantTrackPermission.h"

namespace pelorix::sdk {

class LocalTrackPublication;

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

    // One entry per publication holding a track: the media track's id as cid and the latest
    // TrackInfo (unset when there is none).
    std::vector<TrackPublishedResponse> publishedTracksInfo() const;

    // Removes the publication (first), stops its local track when the room's options ask for it,
    // marks it unpublished and, with `notify`, raises the local unpublish events.
    Promise<void> unpublish(const std::shared_ptr<LocalTrackPublication>& publication, bool notify);
    Promise<void> unpublishAll(bool notify) override;

    // Stores the permissions; when they changed, raises the permission events.
    bool set(const ParticipantPermissions& permissions) override;
    using Participant::set;

private:
    mutable std::mutex mutex_;  // guards the two permission fields
    bool allParticipantsAllowed_ = true;
    std::vector<std::shared_ptr<ParticipantTrackPermission>> trackPermissions_;
};

}  // namespace pelorix::sdk
