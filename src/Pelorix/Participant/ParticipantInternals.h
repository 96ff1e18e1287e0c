#pragma once
// The library's own access to a participant's plumbing: its observers, queue, state container,
// last server info and the room interface it reaches the server through, and a test's step inside
// a local participant's publish. Host code never includes
// this header (it is not installed).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/Participant.h"

namespace pelorix::sdk {

struct ParticipantInternals {
    static MulticastDelegate<ParticipantDelegate>& delegates(Participant& p) { return p.delegates(); }
    static std::shared_ptr<ParticipantRoomInterface> roomInterface(const Participant& p) { return p.roomInterface(); }
    static void notifyRoom(const Participant& p, std::function<void(RoomDelegateBridged&, Room&)> fn,
                           std::function<std::string()> label = nullptr) {
        p.notifyRoom(std::move(fn), std::move(label));
    }
    static const QueuePtr& queue(const Participant& p) { return p.queue(); }
    static StateSync<Participant::State>& state(Participant& p) { return p.state(); }
    static const StateSync<Participant::State>& state(const Participant& p) { return p.state(); }
    static std::optional<ParticipantInfo> info(const Participant& p) { return p.info(); }
    // A step run by each publish after its guards, just before it registers as on its way (tests
    // put a clean-up there). Set before the participant publishes.
    static void setBeforePublishRegisters(LocalParticipant& p, std::function<void()> step) {
        p.beforePublishRegisters_ = std::move(step);
    }
};

}  // namespace pelorix::sdk
