#include "Pelorix/Publications/LocalTrackPublication.h"

#include "Pelorix/Track/LocalTrack.h"
#include "Pelorix/Types/Errors.h"

namespace pelorix::sdk {

std::shared_ptr<LocalTrackPublication> LocalTrackPublication::make(const TrackInfo& info,
                                                                   const std::shared_ptr<Track>& track,
                                                                   const std::shared_ptr<Participant>& participant) {
    auto publication = std::make_shared<LocalTrackPublication>(Passkey{}, info, participant);
    publication->finishCreation(info, track);
    return publication;
}

LocalTrackPublication::LocalTrackPublication(Passkey, const TrackInfo& info,
                                             const std::shared_ptr<Participant>& participant)
    : TrackPublication(info, participant) {}

Promise<void> LocalTrackPublication::mute() {
    auto attached = track();
    auto* local = dynamic_cast<LocalTrack*>(attached.get());
    if (!local) return Promise<void>::rejected(InternalError::state("track is nil or not a LocalTrack"));
    if (attached->muted()) return Promise<void>::fulfilled();
    return local->mute();
}

Promise<void> LocalTrackPublication::unmute() {
    auto attached = track();
    auto* local = dynamic_cast<LocalTrack*>(attached.get());
    if (!local) return Promise<void>::rejected(InternalError::state("track is nil or not a LocalTrack"));
    if (!attached->muted()) return Promise<void>::fulfilled();
    return local->unmute();
}

Promise<void> LocalTrackPublication::suspend() {
    auto attached = track();
    if (attached && attached->muted()) return Promise<void>::fulfilled();
    auto self = std::static_pointer_cast<LocalTrackPublication>(shared_from_this());
    return mute().then(queue(), [self] { self->suspended_ = true; });
}

Promise<void> LocalTrackPublication::resume() {
    if (!suspended_.load()) return Promise<void>::fulfilled();
    auto self = std::static_pointer_cast<LocalTrackPublication>(shared_from_this());
    return unmute().then(queue(), [self] { self->suspended_ = false; });
}

}  // namespace pelorix::sdk
