#include "devserver/MediaRouter.h"

#include <algorithm>

#include "devserver/MediaSession.h"

namespace pelorix::devserver {

void MediaRouter::add(const std::shared_ptr<MediaSession>& session) {
    std::lock_guard lock(mutex_);
    rooms_[session->room()][session->participantSid()] = session;
}

void MediaRouter::remove(const MediaSession& session) {
    std::lock_guard lock(mutex_);
    auto room = rooms_.find(session.room());
    if (room == rooms_.end()) return;
    auto it = room->second.find(session.participantSid());
    // Only this session's entry: a newer session of the same sid stays.
    if (it != room->second.end()) {
        auto live = it->second.lock();
        if (!live || live.get() == &session) room->second.erase(it);
    }
    if (room->second.empty()) rooms_.erase(room);
}

std::shared_ptr<MediaSession> MediaRouter::session(const std::string& room, const std::string& participantSid) const {
    std::lock_guard lock(mutex_);
    auto r = rooms_.find(room);
    if (r == rooms_.end()) return nullptr;
    auto it = r->second.find(participantSid);
    return it == r->second.end() ? nullptr : it->second.lock();
}

std::vector<std::shared_ptr<MediaSession>> MediaRouter::sessionsOf(const std::string& room) const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<MediaSession>> out;
    auto r = rooms_.find(room);
    if (r == rooms_.end()) return out;
    for (const auto& [sid, weak] : r->second) {
        if (auto s = weak.lock()) out.push_back(std::move(s));
    }
    return out;
}

size_t MediaRouter::forward(const std::string& room, const std::string& senderSid, pelorix::UserPacket packet,
                            pelorix::DataPacket::Kind kind) const {
    // The sender is who the server says it is, whatever the packet claims.
    packet.set_participant_sid(senderSid);
    pelorix::DataPacket out;
    out.set_kind(kind);
    *out.mutable_user() = std::move(packet);

    size_t handed = 0;
    for (const auto& session : sessionsOf(room)) {
        const auto& sid = session->participantSid();
        if (sid == senderSid) continue;
        const auto& wanted = out.user().destination_sids();
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), sid) == wanted.end()) continue;
        session->deliver(out);
        ++handed;
    }
    return handed;
}

}  // namespace pelorix::devserver
