#include "devserver/RoomRegistry.h"

#include "platform/dispatch/Clock.h"

namespace pelorix::devserver {

std::string RoomRegistry::nextSid(const char* prefix) { return std::string(prefix) + std::to_string(++counter_); }

void RoomRegistry::configure(const std::string& roomName, RoomSettings settings) {
    std::lock_guard lock(mutex_);
    settings_[roomName] = settings;
}

JoinSnapshot RoomRegistry::join(const std::string& roomName, const std::string& identity, const std::string& name) {
    std::lock_guard lock(mutex_);
    auto [it, made] = rooms_.try_emplace(roomName);
    RoomRecord& room = it->second;
    if (made) {
        room.info.set_sid(nextSid("RM_"));
        room.info.set_name(roomName);
        room.info.set_creation_time(static_cast<int64_t>(platform::dispatch::Clock::wallNow()));
    }
    JoinSnapshot snapshot;
    for (const auto& [sid, info] : room.participants) snapshot.others.push_back(info);
    pelorix::ParticipantInfo participant;
    participant.set_sid(nextSid("PA_"));
    participant.set_identity(identity);
    participant.set_name(name);
    participant.set_state(pelorix::ParticipantInfo::JOINED);
    participant.set_joined_at(static_cast<int64_t>(platform::dispatch::Clock::wallNow()));
    room.participants[participant.sid()] = participant;
    room.info.set_num_participants(static_cast<uint32_t>(room.participants.size()));
    snapshot.room = room.info;
    snapshot.participant = participant;
    auto s = settings_.find(roomName);
    snapshot.settings = s == settings_.end() ? defaults_ : s->second;
    return snapshot;
}

void RoomRegistry::leave(const std::string& roomName, const std::string& participantSid) {
    std::lock_guard lock(mutex_);
    auto it = rooms_.find(roomName);
    if (it == rooms_.end()) return;
    it->second.participants.erase(participantSid);
    it->second.info.set_num_participants(static_cast<uint32_t>(it->second.participants.size()));
    if (it->second.participants.empty()) rooms_.erase(it);
}

std::vector<pelorix::ParticipantInfo> RoomRegistry::participants(const std::string& roomName) const {
    std::lock_guard lock(mutex_);
    std::vector<pelorix::ParticipantInfo> out;
    auto it = rooms_.find(roomName);
    if (it == rooms_.end()) return out;
    for (const auto& [sid, info] : it->second.participants) out.push_back(info);
    return out;
}

}  // namespace pelorix::devserver
