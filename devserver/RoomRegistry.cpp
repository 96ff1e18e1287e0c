/*
 * Keeps rooms in a map by name, each with its participants and the number of the session that owns
 * each one, and hands out copies of that state. A join or a resume gives the participant a fresh
 * owner number, and the caller presents that number when its session ends, so a late end from an
 * earlier session changes nothing. An unplanned end only marks the participant in departed_;
 * expireDeparted() completes the removal if no resume cleared the mark. Public methods take mutex_
 * themselves, while joinLocked(), removeLocked(), find() and nextSid() rely on a caller that
 * already holds it.
 */
#include "devserver/RoomRegistry.h"

#include <functional>

#include <algorithm>

#include "platform/dispatch/Clock.h"

namespace pelorix::devserver {

// Rooms and participants draw from one counter, so the numbers are unique across both: the first
// join into an empty registry makes RM_1 and PA_2, and a second identity joining that room gets
// PA_3.
std::string RoomRegistry::nextSid(const char* prefix) { return std::string(prefix) + std::to_string(++counter_); }

// Creates no room. The settings are looked up at each join and resume, so a snapshot already
// handed out keeps the values it was given.
void RoomRegistry::configure(const std::string& roomName, RoomSettings settings) {
    std::lock_guard lock(mutex_);
    settings_[roomName] = settings;
}

// The work sits in joinLocked() because resume() also falls back to it while holding mutex_, which
// is not recursive and would deadlock if taken twice.
JoinSnapshot RoomRegistry::join(const std::string& roomName, const std::string& identity, const std::string& name) {
    std::lock_guard lock(mutex_);
    return joinLocked(roomName, identity, name);
}

bool RoomRegistry::canResume(const std::string& roomName, const std::string& identity,
                             const std::string& participantSid) const {
    std::lock_guard lock(mutex_);
    auto room = rooms_.find(roomName);
    // departed_ need not be consulted: a participant waiting to resume is still listed in the
    // room's participants.
    return room != rooms_.end() && !findResumed(room->second, identity, participantSid).empty();
}

bool RoomRegistry::wasReplaced(const std::string& roomName, const std::string& participantSid) const {
    std::lock_guard lock(mutex_);
    return replaced_.count({roomName, participantSid}) > 0;
}

bool RoomRegistry::holds(const std::string& roomName, const std::string& participantSid, uint64_t owner) const {
    std::lock_guard lock(mutex_);
    auto room = rooms_.find(roomName);
    if (room == rooms_.end()) return false;
    auto it = room->second.owners.find(participantSid);
    return it != room->second.owners.end() && it->second == owner;
}

// A linear scan that can stop at the first match, since joinLocked() removes an earlier
// participant of the identity before adding a new one. The sid is returned by value, so it stays
// usable after the map entry is erased.
std::string RoomRegistry::findIdentity(const RoomRecord& room, const std::string& identity) const {
    for (const auto& [sid, info] : room.participants) {
        if (info.identity() == identity) return sid;
    }
    return {};
}

std::string RoomRegistry::findResumed(const RoomRecord& room, const std::string& identity,
                                     const std::string& participantSid) const {
    // Only an empty sid falls back to the identity. A sid that is given but gone, or that belongs
    // to another identity, yields an empty result even when the identity has a newer participant
    // in the room.
    if (participantSid.empty()) return findIdentity(room, identity);
    auto it = room.participants.find(participantSid);
    return it != room.participants.end() && it->second.identity() == identity ? participantSid : std::string();
}

// Call with mutex_ held. Participant, owner, filed cids and departure mark go together, so that no
// map keeps an entry for a sid that has left.
void RoomRegistry::removeLocked(std::map<std::string, RoomRecord>::iterator room, const std::string& participantSid) {
    departed_.erase({room->first, participantSid});
    room->second.participants.erase(participantSid);
    room->second.owners.erase(participantSid);
    room->second.filedCids.erase(participantSid);
    room->second.info.set_num_participants(static_cast<uint32_t>(room->second.participants.size()));
    // Erasing the room invalidates the caller's iterator, so callers must look the room up again
    // and copy what they need beforehand.
    if (room->second.participants.empty()) rooms_.erase(room);
}

JoinSnapshot RoomRegistry::resume(const std::string& roomName, const std::string& identity, const std::string& name,
                                  const std::string& participantSid) {
    std::lock_guard lock(mutex_);
    auto it = rooms_.find(roomName);
    const std::string known = it == rooms_.end() ? std::string() : findResumed(it->second, identity, participantSid);
    // `name` matters only on this path; a participant that is resumed keeps the name stored when
    // it joined.
    if (known.empty()) return joinLocked(roomName, identity, name);
    RoomRecord& room = it->second;
    // Clearing the mark makes the pending expireDeparted() of the ended session find nothing and
    // leave the participant in place.
    departed_.erase({roomName, known});
    JoinSnapshot snapshot;
    for (const auto& [sid, info] : room.participants) {
        if (sid != known) snapshot.others.push_back(info);
    }
    // With the participant held by owner 1, this might make it 2; a late leave() from session 1
    // then fails the owner comparison and does nothing.
    room.owners[known] = ++ownerCounter_;
    snapshot.room = room.info;
    snapshot.participant = room.participants[known];
    auto s = settings_.find(roomName);
    snapshot.settings = s == settings_.end() ? defaults_ : s->second;
    snapshot.owner = room.owners[known];
    snapshot.resumed = true;
    return snapshot;
}

JoinSnapshot RoomRegistry::joinLocked(const std::string& roomName, const std::string& identity, const std::string& name) {
    JoinSnapshot snapshot;
    // One participant per identity: an earlier one of this identity, connected or waiting to resume,
    // leaves the room now.
    if (auto existing = rooms_.find(roomName); existing != rooms_.end()) {
        if (auto sid = findIdentity(existing->second, identity); !sid.empty()) {
            // Info and owner are copied before removeLocked() destroys them; admit() needs both to
            // find the old session and to announce the departure.
            snapshot.replaced = existing->second.participants[sid];
            snapshot.replacedOwner = existing->second.owners[sid];
            // The set answers lookups and the deque remembers their order. Queuing only what was
            // newly inserted keeps the two the same size.
            if (replaced_.insert({roomName, sid}).second) replacedOrder_.emplace_back(roomName, sid);
            // One join adds at most one entry, so dropping one is enough: the 4097th pushes out
            // the oldest.
            if (replacedOrder_.size() > kReplacedKept) {
                replaced_.erase(replacedOrder_.front());
                replacedOrder_.pop_front();
            }
            // If the replaced participant was alone, the room goes too and is made anew below:
            // RM_1 holding only PA_2 becomes RM_3 holding PA_4, without the old room's metadata.
            removeLocked(existing, sid);
        }
    }
    auto [it, made] = rooms_.try_emplace(roomName);
    RoomRecord& room = it->second;
    if (made) {
        room.info.set_sid(nextSid("RM_"));
        room.info.set_name(roomName);
        room.info.set_creation_time(static_cast<int64_t>(platform::dispatch::Clock::wallNow()));
    }
    // Collected before the newcomer is inserted, so that it does not appear among the others.
    for (const auto& [sid, info] : room.participants) snapshot.others.push_back(info);
    pelorix::ParticipantInfo participant;
    participant.set_sid(nextSid("PA_"));
    participant.set_identity(identity);
    participant.set_name(name);
    participant.set_state(pelorix::ParticipantInfo::JOINED);
    participant.set_joined_at(static_cast<int64_t>(platform::dispatch::Clock::wallNow()));
    room.participants[participant.sid()] = participant;
    room.owners[participant.sid()] = ++ownerCounter_;
    // Must precede the copy into the snapshot, or the client would be told a count that leaves
    // itself out.
    room.info.set_num_participants(static_cast<uint32_t>(room.participants.size()));
    snapshot.room = room.info;
    snapshot.participant = participant;
    auto s = settings_.find(roomName);
    snapshot.settings = s == settings_.end() ? defaults_ : s->second;
    snapshot.owner = room.owners[participant.sid()];
    return snapshot;
}

void RoomRegistry::leave(const std::string& roomName, const std::string& participantSid, std::optional<uint64_t> owner,
                         bool resumable) {
    std::lock_guard lock(mutex_);
    auto it = rooms_.find(roomName);
    if (it == rooms_.end()) return;
    if (!it->second.participants.count(participantSid)) return;
    // Without an owner the check is skipped and the participant leaves whoever holds it.
    if (owner && it->second.owners[participantSid] != *owner) return;  // a resumed session holds it now
    if (resumable) {
        // It stays in the room until it resumes or its departure expires.
        departed_[{roomName, participantSid}] = it->second.owners[participantSid];
        return;
    }
    removeLocked(it, participantSid);
}

std::optional<pelorix::ParticipantInfo> RoomRegistry::expireDeparted(const std::string& roomName,
                                                                     const std::string& participantSid,
                                                                     uint64_t owner) {
    std::lock_guard lock(mutex_);
    auto it = departed_.find({roomName, participantSid});
    // The owner must match as well: if session 1 ended, session 2 resumed and then ended too, the
    // mark holds 2, and the timer of session 1 must not cut short the wait of session 2.
    if (it == departed_.end() || it->second != owner) return std::nullopt;  // resumed since
    auto room = rooms_.find(roomName);
    if (room == rooms_.end() || !room->second.participants.count(participantSid)) {
        departed_.erase(it);
        return std::nullopt;
    }
    // Copied first, because the removal destroys the stored info and possibly the whole room.
    auto info = room->second.participants[participantSid];
    removeLocked(room, participantSid);
    return info;
}

std::vector<pelorix::ParticipantInfo> RoomRegistry::participants(const std::string& roomName) const {
    std::lock_guard lock(mutex_);
    std::vector<pelorix::ParticipantInfo> out;
    auto it = rooms_.find(roomName);
    if (it == rooms_.end()) return out;
    // The order is that of the sids as strings, not of joining: PA_10 comes before PA_2.
    for (const auto& [sid, info] : it->second.participants) out.push_back(info);
    return out;
}

std::vector<pelorix::ParticipantInfo> RoomRegistry::departed(const std::string& roomName) const {
    std::lock_guard lock(mutex_);
    std::vector<pelorix::ParticipantInfo> out;
    auto room = rooms_.find(roomName);
    if (room == rooms_.end()) return out;
    // departed_ spans all rooms, so entries of other rooms are skipped by the first half of the
    // key.
    for (const auto& [key, owner] : departed_) {
        if (key.first != roomName) continue;
        if (auto p = room->second.participants.find(key.second); p != room->second.participants.end()) {
            out.push_back(p->second);
        }
    }
    return out;
}

std::optional<pelorix::ParticipantInfo> RoomRegistry::participant(const std::string& roomName,
                                                                 const std::string& participantSid) const {
    std::lock_guard lock(mutex_);
    auto it = rooms_.find(roomName);
    if (it == rooms_.end()) return std::nullopt;
    auto p = it->second.participants.find(participantSid);
    if (p == it->second.participants.end()) return std::nullopt;
    return p->second;
}

std::optional<pelorix::Room> RoomRegistry::room(const std::string& roomName) const {
    std::lock_guard lock(mutex_);
    auto it = rooms_.find(roomName);
    if (it == rooms_.end()) return std::nullopt;
    return it->second.info;
}

// Takes no lock. The pointer leads into the map and holds only while the caller keeps mutex_ and
// the participant is not removed; null means an unknown room or sid.
pelorix::ParticipantInfo* RoomRegistry::find(const std::string& roomName, const std::string& participantSid) {
    auto it = rooms_.find(roomName);
    if (it == rooms_.end()) return nullptr;
    auto p = it->second.participants.find(participantSid);
    return p == it->second.participants.end() ? nullptr : &p->second;
}

std::optional<pelorix::ParticipantInfo> RoomRegistry::addTrack(const std::string& roomName, const std::string& participantSid,
                                                               const pelorix::TrackInfo& track, const std::string& cid) {
    std::lock_guard lock(mutex_);
    auto* p = find(roomName, participantSid);
    if (!p) return std::nullopt;
    auto* tracks = p->mutable_tracks();
    // A track with a known sid is overwritten in place, so adding it again does not list it twice.
    auto same = std::find_if(tracks->begin(), tracks->end(), [&](const auto& t) { return t.sid() == track.sid(); });
    if (same != tracks->end()) {
        *same = track;
    } else {
        *tracks->Add() = track;
    }
    if (!cid.empty()) {
        // Filed cids of tracks no longer published are forgotten as new ones come.
        auto& filed = rooms_.find(roomName)->second.filedCids[participantSid];
        // Runs after the track is listed, so its own entries survive. If c1 was filed for a track
        // since removed, filing c2 drops c1 and leaves only c2.
        std::erase_if(filed, [&](const auto& entry) {
            return std::none_of(tracks->begin(), tracks->end(), [&](const auto& t) { return t.sid() == entry.second; });
        });
        filed[cid] = track.sid();
    }
    p->set_is_publisher(true);
    // Clients' sessions compare versions to tell news from what was already told; an unchanged
    // version would let catchUp() pass over this change.
    p->set_version(p->version() + 1);
    return *p;
}

std::optional<pelorix::TrackInfo> RoomRegistry::filedTrack(const std::string& roomName, const std::string& participantSid,
                                                           const std::string& cid) const {
    std::lock_guard lock(mutex_);
    auto room = rooms_.find(roomName);
    if (room == rooms_.end()) return std::nullopt;
    auto filed = room->second.filedCids.find(participantSid);
    auto participant = room->second.participants.find(participantSid);
    if (filed == room->second.filedCids.end() || participant == room->second.participants.end()) return std::nullopt;
    auto entry = filed->second.find(cid);
    if (entry == filed->second.end()) return std::nullopt;
    // A filed cid can outlast its track, since removeTrack() does not touch filedCids, so the
    // track must still be found in the list.
    for (const auto& track : participant->second.tracks()) {
        if (track.sid() == entry->second) return track;
    }
    return std::nullopt;
}

std::optional<pelorix::ParticipantInfo> RoomRegistry::changeTrack(
    const std::string& roomName, const std::string& participantSid, const std::string& trackSid,
    const std::function<void(google::protobuf::RepeatedPtrField<pelorix::TrackInfo>&,
                             google::protobuf::RepeatedPtrField<pelorix::TrackInfo>::iterator)>& change) {
    std::lock_guard lock(mutex_);
    auto* p = find(roomName, participantSid);
    if (!p) return std::nullopt;
    auto* tracks = p->mutable_tracks();
    auto it = std::find_if(tracks->begin(), tracks->end(), [&](const auto& t) { return t.sid() == trackSid; });
    if (it == tracks->end()) return std::nullopt;
    // Runs with mutex_ held, so `change` must not call the registry's public methods. It may erase
    // the track, which is why `it` is not used afterwards.
    change(*tracks, it);
    p->set_version(p->version() + 1);
    return *p;
}

std::optional<pelorix::ParticipantInfo> RoomRegistry::removeTrack(const std::string& roomName,
                                                                  const std::string& participantSid,
                                                                  const std::string& trackSid) {
    return changeTrack(roomName, participantSid, trackSid, [](auto& tracks, auto it) { tracks.erase(it); });
}

std::optional<pelorix::ParticipantInfo> RoomRegistry::setTrackMuted(const std::string& roomName,
                                                                    const std::string& participantSid,
                                                                    const std::string& trackSid, bool muted) {
    // The version rises even when the track already had this muted value.
    return changeTrack(roomName, participantSid, trackSid, [muted](auto&, auto it) { it->set_muted(muted); });
}

std::optional<pelorix::ParticipantInfo> RoomRegistry::setMetadata(const std::string& roomName,
                                                                  const std::string& participantSid,
                                                                  const std::string& metadata) {
    std::lock_guard lock(mutex_);
    auto* p = find(roomName, participantSid);
    if (!p) return std::nullopt;
    p->set_metadata(metadata);
    p->set_version(p->version() + 1);
    return *p;
}

std::optional<pelorix::Room> RoomRegistry::setRoomMetadata(const std::string& roomName, const std::string& metadata) {
    std::lock_guard lock(mutex_);
    auto it = rooms_.find(roomName);
    if (it == rooms_.end()) return std::nullopt;
    // Room info carries no version bump here, and the metadata lasts only as long as the room: it
    // goes when the last participant is removed.
    it->second.info.set_metadata(metadata);
    return it->second.info;
}

}  // namespace pelorix::devserver
