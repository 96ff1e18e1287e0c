#pragma once
// One member of the room as this client sees it: sid, identity, name, metadata, join time, speaking
// state and audio level, connection quality, permissions and the publications by track sid. The
// common base of LocalParticipant and RemoteParticipant; only those are ever made.
//
// Threads and queues:
// - Every property reads the state container synchronously; any thread may call them.
// - The room writes audioLevel, isSpeaking and connectionQuality straight into state(); every write
//   runs the state observer, which queues the speaking, metadata and connection-quality events (it
//   never calls an observer itself and never reads the room's state).
// - queue() ("PelorixSDK.participant") runs every promise continuation of the participant.
// - Observers are called on the participant's notification queue ("pelorix.multicast"); the room's
//   share of an event goes to the room's observers on the room's notification queue, with no order
//   between the two.
//
// Life: the participant holds its publications strongly and its room weakly; publications hold the
// participant weakly.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Pelorix/Participant/ParticipantRoomInterface.h"
#include "Pelorix/Protocols/ParticipantDelegate.h"
#include "Pelorix/Protocols/RoomDelegateBridged.h"
#include "Pelorix/Protos/pelorix_models.pb.h"
#include "Pelorix/Support/Loggable.h"
#include "Pelorix/Support/MulticastDelegate.h"
#include "Pelorix/Support/PromiseHelpers.h"
#include "Pelorix/Support/StateSync.h"
#include "Pelorix/Track/Track.h"
#include "Pelorix/Types/ConnectionQuality.h"
#include "Pelorix/Types/ParticipantPermissions.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/ThreadAnnotations.h"

namespace pelorix::sdk {

class Room;
class TrackPublication;

class Participant : public Loggable,
                    public MulticastDelegateProtocol<ParticipantDelegate>,
                    public std::enable_shared_from_this<Participant> {
public:
    using Timestamp = std::chrono::system_clock::time_point;

    struct State {
        std::string identity;
        std::string name;
        float audioLevel = 0;
        bool isSpeaking = false;
        std::optional<std::string> metadata;
        std::optional<Timestamp> joinedAt;
        ConnectionQuality connectionQuality = ConnectionQuality::unknown;
        ParticipantPermissions permissions;
        std::map<std::string, std::shared_ptr<TrackPublication>> tracks;  // by track sid
    };

    ~Participant() override;

    // --- Public properties ----------------------------------------------------------------------
    const std::string& sid() const { return sid_; }
    std::string identity() const;
    std::string name() const;
    float audioLevel() const;
    bool isSpeaking() const;
    std::optional<std::string> metadata() const;
    ConnectionQuality connectionQuality() const;
    ParticipantPermissions permissions() const;
    std::optional<Timestamp> joinedAt() const;
    std::map<std::string, std::shared_ptr<TrackPublication>> tracks() const;
    std::vector<std::shared_ptr<TrackPublication>> audioTracks() const;
    std::vector<std::shared_ptr<TrackPublication>> videoTracks() const;
    // The room, while it exists (participants hold it weakly: a room released by its host goes,
    // with its sockets and peer connections, even while it still has participants).
    std::shared_ptr<Room> room() const { return room_.lock(); }

    bool isCameraEnabled() const;
    bool isMicrophoneEnabled() const;
    bool isScreenShareEnabled() const;

    // "<ClassName>(sid: <sid>)"
    std::string description() const;
    // Equality and hash by sid alone.
    bool isEqual(const Participant* other) const { return other && other->sid_ == sid_; }
    size_t hash() const { return std::hash<std::string>{}(sid_); }

    // --- Observers (held weakly; add/remove run synchronously on the set's queue) ---------------
    void add(const std::shared_ptr<ParticipantDelegate>& delegate) override { delegates_.add(delegate); }
    void remove(const std::shared_ptr<ParticipantDelegate>& delegate) override { delegates_.remove(delegate); }
    void removeAllDelegates() override { delegates_.removeAllDelegates(); }

    // --- Inside the room client -----------------------------------------------------------------
    // Unpublishes everything (unpublishAll), then resets the state keeping identity and name; fails
    // with the unpublish error, leaving the state as it was.
    virtual Promise<void> cleanUp(bool notify);
    virtual Promise<void> unpublishAll(bool notify) = 0;
    // Files the publication under its sid and gives its track that sid. Announces nothing.
    void addTrack(const std::shared_ptr<TrackPublication>& publication);
    // Applies the server's view: identity, name, metadata (present afterwards), join time, info,
    // then the permissions through set(permissions).
    virtual void updateFromInfo(const ParticipantInfo& info);
    // Stores the permissions; true only when they differ from the stored ones.
    virtual bool set(const ParticipantPermissions& permissions);
    // The publication serving the source, including those whose source the server left unknown.
    std::shared_ptr<TrackPublication> getTrackPublication(Track::Source source) const;

protected:
    // The room, the publications and the declarative wrappers reach these through
    // ParticipantInternals (Pelorix/Participant/ParticipantInternals.h, not installed).
    friend struct ParticipantInternals;

    MulticastDelegate<ParticipantDelegate>& delegates() { return delegates_; }
    // What this participant and its publications ask of the room, while the room exists.
    std::shared_ptr<ParticipantRoomInterface> roomInterface() const { return roomInterface_.lock(); }
    // Queues an event to the room's observers (nothing once the room is gone).
    void notifyRoom(std::function<void(RoomDelegateBridged&, Room&)> fn,
                    std::function<std::string()> label = nullptr) const;
    // Made on first use: most of a large room's participants and publications never run a continuation.
    const QueuePtr& queue() const;
    StateSync<State>& state() { return state_; }
    const StateSync<State>& state() const { return state_; }
    std::optional<ParticipantInfo> info() const;


    Participant(std::string sid, std::string identity, std::string name, std::shared_ptr<Room> room);
    // Installs the state observer; the makers call it once the object is in its shared_ptr.
    void installStateObserver();

private:
    void onStateMutate(const State& newState, const State& oldState);

    MulticastDelegate<ParticipantDelegate> delegates_;
    mutable std::once_flag queueOnce_;
    mutable QueuePtr queue_;  // set once, under queueOnce_
    const std::string sid_;
    const std::weak_ptr<Room> room_;
    const std::weak_ptr<ParticipantRoomInterface> roomInterface_;
    mutable platform::Mutex infoMutex_;
    std::optional<ParticipantInfo> info_ GUARDED_BY(infoMutex_);
    StateSync<State> state_;
};

}  // namespace pelorix::sdk
