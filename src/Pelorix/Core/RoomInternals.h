#pragma once
// The library's own access to a room's plumbing: its engine, its state container, its queue and
// observers, and the interfaces it implements for the engine, the signalling client, the app-state
// listener and the participants. Host code never includes this header (it is not installed); the
// participants, the publications, the call provider's tests and the room's tests do.

#include <memory>
#include <string>

#include "Pelorix/Core/Engine.h"
#include "Pelorix/Core/EngineRoomInterface.h"
#include "Pelorix/Core/Room.h"
#include "Pelorix/Participant/ParticipantRoomInterface.h"
#include "Pelorix/Protocols/AppStateDelegate.h"
#include "Pelorix/Protocols/EngineDelegate.h"
#include "Pelorix/Protocols/SignalClientDelegate.h"

namespace pelorix::sdk {

struct RoomInternals {
    static const std::shared_ptr<Engine>& engine(const Room& room) { return room.engine_; }
    static StateSync<Room::State>& state(Room& room) { return room.state_; }
    static const StateSync<Room::State>& state(const Room& room) { return room.state_; }
    static MulticastDelegate<RoomDelegateBridged>& delegates(Room& room) { return room.delegates_; }
    // The engine's signalling client (the one the room observes).
    static SignalClient& signalClient(const Room& room) { return *room.engine_->signalClient(); }
    static const std::shared_ptr<platform::dispatch::DispatchQueue>& queue(const Room& room) { return room.queue_; }

    // The room as the observer of its engine, its signalling client and the app-state listener.
    static EngineDelegate& engineDelegate(Room& room) { return room; }
    static SignalClientDelegate& signalClientDelegate(Room& room) { return room; }
    static AppStateDelegate& appStateDelegate(Room& room) { return room; }
    // The room as its engine and its participants see it.
    static EngineRoomInterface& engineRoom(Room& room) { return room; }
    static ParticipantRoomInterface& participantRoom(Room& room) { return room; }
    static std::shared_ptr<ParticipantRoomInterface> participantRoom(const std::shared_ptr<Room>& room) {
        return Room::as<ParticipantRoomInterface>(room);
    }
    // A local participant's publishes across a full reconnect (Room::carryOverPublish,
    // Room::keepRepublication).
    static Promise<std::shared_ptr<LocalTrackPublication>> carryOverPublish(
        Room& room, const std::shared_ptr<LocalTrack>& track, const std::optional<PublishOptions>& options, bool plan) {
        return room.carryOverPublish(track, options, plan);
    }
    static void keepRepublication(Room& room, const std::shared_ptr<LocalTrack>& track) { room.keepRepublication(track); }
    // A step run by each connect once it is marked starting, before its own clean-up (tests put a
    // disconnect there). Set before the room connects.
    static void setBeforeConnectCleansUp(Room& room, std::function<void()> step) {
        room.engine_->beforeConnectCleansUp_ = std::move(step);
    }
    // A step run on the engine's queue by each connect sequence (a full reconnect's too) just
    // before the signalling client opens its socket. Set before the room connects.
    static void setBeforeSignalConnects(Room& room, std::function<void()> step) {
        room.engine_->beforeSignalConnects_ = std::move(step);
    }
};

}  // namespace pelorix::sdk
