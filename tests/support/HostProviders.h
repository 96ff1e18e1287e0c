#pragma once
// What a scripted host's Pelorix call provider holds: the provider itself and the room's remote
// participants.

#include <memory>
#include <string>

#include "OlvexPelorixCallModule/internal/provider/PelorixProvider.h"
#include "Pelorix/Core/Room.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "platform/host/testing/ScriptedHost.h"

namespace pelorix::testing {

// The host's provider as a PelorixProvider, or null when it is another one.
inline std::shared_ptr<olvex::callmodule::PelorixProvider> providerOf(const olvex::core::ScriptedHost& host) {
    return std::dynamic_pointer_cast<olvex::callmodule::PelorixProvider>(host.provider());
}

// The remote participant `identity` of the host's room, or null (also when there is no room).
inline std::shared_ptr<sdk::RemoteParticipant> remoteNamed(const olvex::core::ScriptedHost& host,
                                                           const std::string& identity) {
    auto room = providerOf(host)->room();
    if (!room) return nullptr;
    for (const auto& [sid, participant] : room->remoteParticipants()) {
        if (participant->identity() == identity) return participant;
    }
    return nullptr;
}

}  // namespace pelorix::testing
