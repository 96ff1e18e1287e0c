#pragma once
// Observer of one participant. Every callback is optional (an empty default).
//
// Thread: callbacks arrive on the participant's notification queue ("pelorix.multicast"), one at a
// time, in the order the participant raised them. Observers are held weakly. The same events (except
// the speaking flag) also reach the room's observers under RoomDelegateBridged, on the room's queue.

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "Pelorix/Types/ConnectionQuality.h"
#include "Pelorix/Types/ParticipantPermissions.h"
#include "Pelorix/Types/StreamState.h"

namespace pelorix::sdk {

class Participant;
class LocalParticipant;
class RemoteParticipant;
class TrackPublication;
class LocalTrackPublication;
class RemoteTrackPublication;
class Track;

class ParticipantDelegate {
public:
    virtual ~ParticipantDelegate() = default;

    // 1. The participant's metadata changed.
    virtual void participantDidUpdateMetadata(Participant&, const std::optional<std::string>& metadata) {}
    // 2. The participant started or stopped speaking (not passed on to the room's observers).
    virtual void participantDidUpdateSpeaking(Participant&, bool speaking) {}
    // 3. The participant's connection quality changed.
    virtual void participantDidUpdateConnectionQuality(Participant&, ConnectionQuality quality) {}
    // 4. A publication was muted or unmuted.
    virtual void participantPublicationDidUpdateMuted(Participant&, const std::shared_ptr<TrackPublication>&,
                                                      bool muted) {}
    // 5. The local participant's permissions changed.
    virtual void participantDidUpdatePermissions(Participant&, const ParticipantPermissions& permissions) {}
    // 6. The server paused or resumed a subscribed stream.
    virtual void participantPublicationDidUpdateStreamState(RemoteParticipant&,
                                                            const std::shared_ptr<RemoteTrackPublication>&,
                                                            StreamState streamState) {}
    // 7. The subscription permission of a remote publication changed.
    virtual void participantPublicationDidUpdateCanSubscribe(RemoteParticipant&,
                                                             const std::shared_ptr<RemoteTrackPublication>&,
                                                             bool allowed) {}
    // 8. The remote participant published a track.
    virtual void remoteParticipantDidPublish(RemoteParticipant&, const std::shared_ptr<RemoteTrackPublication>&) {}
    // 9. The remote participant unpublished a track.
    virtual void remoteParticipantDidUnpublish(RemoteParticipant&, const std::shared_ptr<RemoteTrackPublication>&) {}
    // 10. A local track was published.
    virtual void localParticipantDidPublish(LocalParticipant&, const std::shared_ptr<LocalTrackPublication>&) {}
    // 11. A local track was unpublished.
    virtual void localParticipantDidUnpublish(LocalParticipant&, const std::shared_ptr<LocalTrackPublication>&) {}
    // 12. A remote track was subscribed and attached.
    virtual void participantDidSubscribe(RemoteParticipant&, const std::shared_ptr<RemoteTrackPublication>&,
                                         const std::shared_ptr<Track>&) {}
    // 13. Attaching a subscribed remote track failed.
    virtual void participantDidFailToSubscribe(RemoteParticipant&, const std::string& trackSid,
                                               std::exception_ptr error) {}
    // 14. A subscribed remote track was detached.
    virtual void participantDidUnsubscribePublication(RemoteParticipant&,
                                                      const std::shared_ptr<RemoteTrackPublication>&,
                                                      const std::shared_ptr<Track>&) {}
    // 15. The remote participant sent application data (`data` holds the payload bytes).
    virtual void participantDidReceiveData(RemoteParticipant&, const std::string& data) {}
};

}  // namespace pelorix::sdk
