#pragma once
// One room as a declarative UI observes it: a published publish state for each local source
// (camera, microphone, screen share), the room's connection state, metadata and participants (each
// wrapped anew in an ObservableParticipant at every read), a toggle per source and the camera's
// front/back switch. The room's connection-state changes, joins, leaves and metadata changes become
// will-change signals, sent on the main queue.
//
// Threads and queues:
// - The computed members (connectionState, metadata, remoteParticipants, allParticipants) read the
//   room's state and may be called from any thread.
// - The toggles may be called from any thread. On the caller's thread they check for a local
//   participant and for a busy state and queue the busy state on the main queue; the operation
//   itself (the publication look-up and LocalParticipant::set) starts on the room's queue
//   ("PelorixSDK.room"), so a toggle made on the main queue never waits there for the WebRTC queue
//   while a track is made. Its outcome is written on the main queue, always after its busy state.
// - switchCameraPosition() runs on the caller's thread and returns the camera capturer's promise.
// - Every write this object makes to the three states happens on the main queue, asynchronously; a
//   host may assign them itself from any thread. Each assignment sends objectWillChange() first, on
//   the assigning thread.
// - Room callbacks arrive on the room's notification queue and only queue their work on the main
//   queue.
//
// Life: the wrapper holds the room strongly; the room's observer set holds the wrapper weakly and
// forgets it when it goes (it never unregisters itself). A toggle's queued blocks and continuations
// hold the wrapper until its outcome has been written.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Pelorix/Core/Room.h"
#include "Pelorix/DeclarativeUI/ObservableParticipant.h"
#include "Pelorix/Protocols/RoomDelegate.h"
#include "Pelorix/Support/Loggable.h"
#include "Pelorix/Support/PromiseHelpers.h"
#include "Pelorix/Track/Track.h"
#include "Pelorix/Types/ConnectionState.h"
#include "Pelorix/Types/TrackPublishState.h"
#include "platform/combine/ObservableObject.h"
#include "platform/combine/Published.h"

namespace pelorix::sdk {

class ObservableRoom final : public platform::combine::ObservableObject,
                             public RoomDelegate,
                             public Loggable,
                             public std::enable_shared_from_this<ObservableRoom> {
    struct Passkey {};

public:
    using ParticipantMap = std::map<std::string, std::shared_ptr<ObservableParticipant>>;

    // Makes the wrapper, every state not published without an error, and registers it with the room.
    static std::shared_ptr<ObservableRoom> make(std::shared_ptr<Room> room);
    ObservableRoom(Passkey, std::shared_ptr<Room> room);

    const std::shared_ptr<Room>& room() const { return room_; }

    // Published states of the local sources; readable and assignable from any thread.
    platform::combine::Published<TrackPublishState> cameraTrackState{*this, TrackPublishState::notPublished()};
    platform::combine::Published<TrackPublishState> microphoneTrackState{*this, TrackPublishState::notPublished()};
    platform::combine::Published<TrackPublishState> screenShareTrackState{*this, TrackPublishState::notPublished()};

    // Read from the room at every call; nothing is cached.
    ConnectionState connectionState() const;
    std::optional<std::string> metadata() const;
    // New wrappers at every read, by participant sid.
    ParticipantMap remoteParticipants() const;
    // remoteParticipants() plus the local participant's wrapper under its sid (it wins a clash).
    ParticipantMap allParticipants() const;

    // Switches the published camera track between front and back camera; fails with TrackError.state
    // "Track or a CameraCapturer doesn't exist" without a published camera track with a camera
    // capturer.
    Promise<bool> switchCameraPosition();

    // Switch the source on (publishing it, or unmuting its publication) or off (muting it). The
    // outcome shows only in the source's state: busy, then published with the publication, or not
    // published with the error of a failed operation. An operation that ends without a publication
    // (the publication it was to mute went away meanwhile) leaves the source not published without
    // an error, so the source never stays busy.
    void toggleCameraEnabled();
    void toggleMicrophoneEnabled();
    void toggleScreenShareEnabled();

    // --- RoomDelegate (room's notification queue) -----------------------------------------------
    void roomDidUpdate(Room&, const ConnectionState& connectionState, const ConnectionState& oldValue) override;
    void roomParticipantDidJoin(Room&, const std::shared_ptr<RemoteParticipant>&) override;
    void roomParticipantDidLeave(Room&, const std::shared_ptr<RemoteParticipant>&) override;
    void roomParticipantDidUpdateMetadata(Room&, const std::shared_ptr<Participant>&,
                                          const std::optional<std::string>& metadata) override;
    // The room's own metadata, which metadata() reads, also signals a change.
    void roomDidUpdateMetadata(Room&, const std::optional<std::string>& metadata) override;

private:
    struct SourceSwitch;
    void toggle(const SourceSwitch& sourceSwitch);
    // Sends one will-change signal on the main queue.
    void notifyWillChangeOnMain();

    const std::shared_ptr<Room> room_;
};

}  // namespace pelorix::sdk
