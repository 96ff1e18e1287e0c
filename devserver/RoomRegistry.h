#pragma once
// The server's model of its rooms and their participants. A room is made when its first
// participant joins and forgotten when its last one leaves. Thread-safe.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Pelorix/Protos/pelorix_models.pb.h"

namespace pelorix::devserver {

struct RoomSettings {
    bool subscriberPrimary = true;
};

// What a joining participant learns: the room, itself, and who was there before.
struct JoinSnapshot {
    pelorix::Room room;
    pelorix::ParticipantInfo participant;
    std::vector<pelorix::ParticipantInfo> others;
    RoomSettings settings;
};

class RoomRegistry {
public:
    explicit RoomRegistry(RoomSettings defaults = {}) : defaults_(defaults) {}

    // How a room is configured before (or after) it is made.
    void configure(const std::string& roomName, RoomSettings settings);

    JoinSnapshot join(const std::string& roomName, const std::string& identity, const std::string& name);
    void leave(const std::string& roomName, const std::string& participantSid);

    std::vector<pelorix::ParticipantInfo> participants(const std::string& roomName) const;

private:
    struct RoomRecord {
        pelorix::Room info;
        std::map<std::string, pelorix::ParticipantInfo> participants;  // by sid
    };

    std::string nextSid(const char* prefix);

    mutable std::mutex mutex_;
    RoomSettings defaults_;
    std::map<std::string, RoomSettings> settings_;
    std::map<std::string, RoomRecord> rooms_;
    uint64_t counter_ = 0;
};

}  // namespace pelorix::devserver
