#pragma once
// What the engine reads from, and asks of, the room that owns it. The room implements this; the
// engine holds it weakly (Engine::setRoom) and calls it from its own queue ("PelorixSDK.engine"), so an
// implementation must not block on that queue. Tests use a small stand-in.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Pelorix/Protos/pelorix_rtc.pb.h"
#include "Pelorix/Support/PromiseHelpers.h"
#include "Pelorix/Types/DisconnectReason.h"
#include "Pelorix/Types/Options/RoomOptions.h"

namespace pelorix::sdk {

// A clean-up once begun: `finished` settles when all of it has run; `session` is the engine session
// its state reset started (a full-reconnect clean-up keeps the current session and gives it).
struct EngineCleanUp {
    Promise<void> finished;
    uint64_t session = 0;
};

class EngineRoomInterface {
public:
    // One remote publication as the sync state needs it: its track sid and whether the local
    // participant is subscribed to it.
    struct RemotePublicationInfo {
        std::string sid;
        bool subscribed = false;
    };

    virtual ~EngineRoomInterface() = default;

    // The room's current options (the engine reads adaptiveStream and reportStats).
    virtual RoomOptions roomOptions() const = 0;

    // The local participant's published tracks (cid = the local media track's id, track = the latest
    // TrackInfo from the server), in the order of its publication map; nothing when the room has no
    // local participant.
    virtual std::optional<std::vector<pelorix::TrackPublishedResponse>> localPublishedTracksInfo() const = 0;

    // Every remote participant's publications, participant by participant, in map order.
    virtual std::vector<RemotePublicationInfo> remotePublications() const = 0;

    // The room's whole clean-up. The room logs "reason: " with the reason and then calls
    // Engine::beginCleanUp(reason, isFullReconnect, <its participant and room-state steps>), returning
    // what it gives; the engine runs the engine-state reset, the signalling clean-up and the transport
    // clean-up, serialised with earlier clean-ups, and then the room's steps. Engine::beginCleanUp
    // must be called before this returns: the engine relies on its state reset having happened by
    // then, and a connect takes its session from the result.
    virtual EngineCleanUp beginCleanUp(std::optional<DisconnectReason> reason, bool isFullReconnect) = 0;
};

}  // namespace pelorix::sdk
