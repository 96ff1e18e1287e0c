#pragma once
// What participants and their publications need from the room they belong to: its options, its
// connection state, whether the user's disconnect has begun, the signalling requests they make and
// the data send. The room implements this; a participant holds it weakly (as it holds the room) and
// its publications reach it through their participant. Every call may come from any thread and
// must not block on the room's queues.

#include <memory>
#include <string>
#include <vector>

#include "Pelorix/Protos/pelorix_models.pb.h"
#include "Pelorix/Support/PromiseHelpers.h"
#include "Pelorix/Track/Track.h"
#include "Pelorix/Types/ConnectionState.h"
#include "Pelorix/Types/Options/RoomOptions.h"
#include "Pelorix/Types/ParticipantTrackPermission.h"
#include "Pelorix/Types/Reliability.h"
#include "Pelorix/Types/TrackSettings.h"

namespace pelorix::sdk {

class LocalTrack;

class ParticipantRoomInterface {
public:
    virtual ~ParticipantRoomInterface() = default;

    // The room's current options.
    virtual RoomOptions roomOptions() const = 0;
    // The engine's connection state.
    virtual ConnectionState connectionState() const = 0;
    // From the start of the user's disconnect until the next connect: new signalling would only
    // meet a closing socket.
    virtual bool isLeaving() const = 0;

    // Signalling requests; each resolves once the socket has sent the frame (or the request is held
    // during a quick reconnect) and fails with the signalling client's error.
    virtual Promise<void> sendMuteTrack(const std::string& trackSid, bool muted) = 0;
    virtual Promise<void> sendUpdateSubscription(const std::string& participantSid, const std::string& trackSid,
                                                 bool subscribed) = 0;
    virtual Promise<void> sendUpdateTrackSettings(const std::string& trackSid, const TrackSettings& settings) = 0;
    virtual Promise<void> sendUpdateVideoLayers(const std::string& trackSid,
                                                const std::vector<pelorix::VideoLayer>& layers) = 0;
    virtual Promise<void> sendUpdateSubscriptionPermission(
        bool allParticipants, const std::vector<std::shared_ptr<ParticipantTrackPermission>>& trackPermissions) = 0;

    // Sends a user packet over the data channel of the given reliability (the engine's data send).
    virtual Promise<void> sendData(const pelorix::UserPacket& packet, Reliability reliability) = 0;

    // The local tracks the room is to publish again after a full reconnect (from its start until
    // their publish on the new local participant has settled) follow what the user does meanwhile:
    // the user unpublished `track`, so it is not published again (or is taken off once its publish
    // again ends).
    virtual void dropRepublication(const std::shared_ptr<LocalTrack>& track) = 0;
    // A source switch found no publication and no switch-on of the source: when the room is to
    // publish a track of `source` again, that track is muted or unmuted and the answer is true.
    virtual bool switchRepublication(Track::Source source, bool enabled) = 0;
};

}  // namespace pelorix::sdk
