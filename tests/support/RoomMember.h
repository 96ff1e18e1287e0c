#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Pelorix/Core/Room.h"
#include "support/EngineTestSupport.h"
#include "support/RecordingRoomDelegate.h"

namespace pelorix::testing {

// A room and the delegate recording its events, for tests against a server. Disconnected when the
// test lets go of it: disconnect() resolves once the room is cleaned up, so its peer connections
// are closed before the test ends.
struct RoomMember {
    explicit RoomMember(sdk::ConnectOptions connectOptions = defaultLoopbackConnectOptions(),
                        const std::optional<sdk::RoomOptions>& roomOptions = std::nullopt)
        : room(sdk::Room::make(recorder, std::move(connectOptions), roomOptions)) {}
    RoomMember(const RoomMember&) = delete;
    RoomMember& operator=(const RoomMember&) = delete;

    ~RoomMember() {
        try {
            room->disconnect().wait(kDisconnectWait);
        } catch (...) {
        }
    }

    std::set<std::string> remoteSids() const {
        std::set<std::string> sids;
        for (const auto& [sid, participant] : room->remoteParticipants()) sids.insert(sid);
        return sids;
    }

    static constexpr double kDisconnectWait = 20.0;
    std::shared_ptr<RecordingRoomDelegate> recorder = std::make_shared<RecordingRoomDelegate>();
    std::shared_ptr<sdk::Room> room;
};

}  // namespace pelorix::testing
