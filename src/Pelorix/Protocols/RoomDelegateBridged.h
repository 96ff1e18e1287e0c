#pragma once
// Observer of a room, in the form host code implements. Every callback is optional: each has an
// empty default, so an observer overrides only what it wants to hear.
//
// Thread: every callback arrives on the room's notification queue ("pelorix.multicast"), one at a
// time, in the order the room raised them; never on the main thread and never on the thread that
// caused the event. Observers are held weakly.
//
// Events about a participant or a publication also go to that participant's own observers
// (ParticipantDelegate), on the participant's queue; there is no order between the two queues.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Pelorix/Types/ConnectionQuality.h"
#include "Pelorix/Types/ConnectionState.h"
#include "Pelorix/Types/ParticipantPermissions.h"
#include "Pelorix/Types/StreamState.h"

namespace pelorix::sdk {

class Room;
class Participant;
class LocalParticipant;
class RemoteParticipant;
class TrackPublication;
class LocalTrackPublication;
class RemoteTrackPublication;
class Track;

class RoomDelegateBridged {
public:
    virtual ~RoomDelegateBridged() = default;

    // 1. The connection-state case changed (integers 0 to 3: every disconnected value is 0).
    virtual void roomDidUpdateConnectionState(Room&, ConnectionStateBridged newState, ConnectionStateBridged oldState) {}
    // 2 to 4. Declared for observers; the room never raises them.
    virtual void roomDidConnect(Room&, bool isReconnect) {}
    virtual void roomDidFailToConnect(Room&, std::exception_ptr error) {}
    virtual void roomDidDisconnect(Room&, std::exception_ptr error) {}
    // 5. A remote participant joined while the room was connected.
    virtual void roomParticipantDidJoin(Room&, const std::shared_ptr<RemoteParticipant>&) {}
    // 6. A remote participant left (only to the room's observers).
    virtual void roomParticipantDidLeave(Room&, const std::shared_ptr<RemoteParticipant>&) {}
    // 7. The active speakers changed.
    virtual void roomDidUpdateSpeakers(Room&, const std::vector<std::shared_ptr<Participant>>& speakers) {}
    // 8. The room's metadata changed.
    virtual void roomDidUpdateMetadata(Room&, const std::optional<std::string>& metadata) {}
    // 9. The room's recording flag changed.
    virtual void roomDidUpdateIsRecording(Room&, bool isRecording) {}
    // 10. A participant's metadata changed.
    virtual void roomParticipantDidUpdateMetadata(Room&, const std::shared_ptr<Participant>&,
                                                  const std::optional<std::string>& metadata) {}
    // 11. A participant's connection quality changed.
    virtual void roomParticipantDidUpdateConnectionQuality(Room&, const std::shared_ptr<Participant>&,
                                                           ConnectionQuality quality) {}
    // 12. A publication was muted or unmuted.
    virtual void roomParticipantPublicationDidUpdateMuted(Room&, const std::shared_ptr<Participant>&,
                                                          const std::shared_ptr<TrackPublication>&, bool muted) {}
    // 13. The local participant's permissions changed.
    virtual void roomParticipantDidUpdatePermissions(Room&, const std::shared_ptr<Participant>&,
                                                     const ParticipantPermissions& permissions) {}
    // 14. The server paused or resumed a subscribed stream.
    virtual void roomParticipantPublicationDidUpdateStreamState(Room&, const std::shared_ptr<RemoteParticipant>&,
                                                                const std::shared_ptr<RemoteTrackPublication>&,
                                                                StreamState streamState) {}
    // 15. A remote participant published a track.
    virtual void roomParticipantDidPublishPublication(Room&, const std::shared_ptr<RemoteParticipant>&,
                                                      const std::shared_ptr<RemoteTrackPublication>&) {}
    // 16. A remote participant unpublished a track.
    virtual void roomParticipantDidUnpublishPublication(Room&, const std::shared_ptr<RemoteParticipant>&,
                                                        const std::shared_ptr<RemoteTrackPublication>&) {}
    // 17. A remote track was subscribed and attached.
    virtual void roomParticipantDidSubscribePublication(Room&, const std::shared_ptr<RemoteParticipant>&,
                                                        const std::shared_ptr<RemoteTrackPublication>&,
                                                        const std::shared_ptr<Track>&) {}
    // 18. Attaching a subscribed remote track failed.
    virtual void roomParticipantDidFailToSubscribe(Room&, const std::shared_ptr<RemoteParticipant>&,
                                                   const std::string& trackSid, std::exception_ptr error) {}
    // 19. A subscribed remote track was detached.
    virtual void roomParticipantDidUnsubscribePublication(Room&, const std::shared_ptr<RemoteParticipant>&,
                                                          const std::shared_ptr<RemoteTrackPublication>&,
                                                          const std::shared_ptr<Track>&) {}
    // 20. Application data arrived; the participant is null when the sender is no known remote
    // participant. `data` holds the payload bytes.
    virtual void roomParticipantDidReceiveData(Room&, const std::shared_ptr<RemoteParticipant>&,
                                               const std::string& data) {}
    // 21. A local track was published.
    virtual void roomLocalParticipantDidPublishPublication(Room&, const std::shared_ptr<LocalParticipant>&,
                                                           const std::shared_ptr<LocalTrackPublication>&) {}
    // 22. A local track was unpublished.
    virtual void roomLocalParticipantDidUnpublishPublication(Room&, const std::shared_ptr<LocalParticipant>&,
                                                             const std::shared_ptr<LocalTrackPublication>&) {}
    // 23. Whether the local participant may subscribe to a remote publication changed.
    virtual void roomParticipantDidUpdatePermission(Room&, const std::shared_ptr<RemoteParticipant>&,
                                                    const std::shared_ptr<RemoteTrackPublication>&, bool allowed) {}
};

}  // namespace pelorix::sdk
