/*
 * Keeps, per room, the media sessions, the published tracks, the subscription permissions and the
 * qualities subscribers want, and passes tracks, data packets and signal responses between the
 * sessions. One mutex guards these maps. Methods change or copy what they need under it and
 * release it before they make sessions subscribe, drop, deliver or signal, and before they ask the
 * registry. sessionsOf(), session() and allowed() take the mutex themselves, so they are called
 * with it released. Sessions are held weakly here, so an entry may outlive its session and is then
 * skipped.
 */
#include "devserver/MediaRouter.h"

#include <algorithm>

#include "devserver/MediaSession.h"
#include "devserver/RoomRegistry.h"

namespace pelorix::devserver {

// The session is entered and the room's tracks are copied under one lock, while publish() records
// its track before it lists the sessions. A track published at the same moment is therefore seen
// by at least one side and cannot be missed; both may see it, so subscribe() can be called twice
// for the same track.
void MediaRouter::add(const std::shared_ptr<MediaSession>& session) {
    std::vector<std::shared_ptr<const PublishedTrack>> others;
    {
        std::lock_guard lock(mutex_);
        rooms_[session->room()][session->participantSid()] = session;
        if (auto room = published_.find(session->room()); room != published_.end()) {
            for (const auto& [sid, track] : room->second) {
                if (track->participantSid != session->participantSid()) others.push_back(track);
            }
        }
    }
    for (auto& track : others) {
        session->subscribe(track, allowed(session->room(), track->participantSid, track->sid(), session->participantSid()));
    }
    // A session added again (resumed after it was parked) may still forward tracks unpublished
    // while it was out of the router.
    session->dropUnpublished();
}

// Takes out the session entry only. The participant's published tracks, permissions and wanted
// qualities stay, so a session that is added again finds them; unpublishAll() is what takes the
// tracks out.
void MediaRouter::remove(const MediaSession& session) {
    std::lock_guard lock(mutex_);
    auto room = rooms_.find(session.room());
    if (room == rooms_.end()) return;
    auto it = room->second.find(session.participantSid());
    // Only this session's entry: a newer session of the same sid stays.
    if (it != room->second.end()) {
        auto live = it->second.lock();
        // An entry whose session is already gone is erased too, whoever asks.
        if (!live || live.get() == &session) room->second.erase(it);
    }
    if (room->second.empty()) rooms_.erase(room);
}

// The sessions are closed only after the maps are emptied and the lock is released, so a call back
// into the router during close() neither waits on this lock nor changes a map that is being
// walked.
void MediaRouter::closeAll() {
    std::vector<std::shared_ptr<MediaSession>> all;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [room, sessions] : rooms_) {
            for (const auto& [sid, weak] : sessions) {
                if (auto s = weak.lock()) all.push_back(std::move(s));
            }
        }
        rooms_.clear();
        published_.clear();
        wanted_.clear();
        permissions_.clear();
    }
    for (auto& s : all) s->close();
}

// Null when the room or participant is unknown, and also when the entry is there but its session
// has ended.
std::shared_ptr<MediaSession> MediaRouter::session(const std::string& room, const std::string& participantSid) const {
    std::lock_guard lock(mutex_);
    auto r = rooms_.find(room);
    if (r == rooms_.end()) return nullptr;
    auto it = r->second.find(participantSid);
    return it == r->second.end() ? nullptr : it->second.lock();
}

// Returns strong references, which keep the sessions alive while the caller works through them
// without the lock. It is a snapshot: a session removed meanwhile may still get the caller's call.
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

// Returns how many sessions the packet was handed to, which says nothing about its arrival. With
// A, B and C in the room and A sending, an empty destination list gives 2 and a list of only B
// gives 1.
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
        // An empty list means everyone but the sender; a listed sid without a session in the room
        // is simply not counted.
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), sid) == wanted.end()) continue;
        session->deliver(out);
        ++handed;
    }
    return handed;
}

void MediaRouter::publish(std::shared_ptr<const PublishedTrack> track) {
    if (!track) return;
    {
        std::lock_guard lock(mutex_);
        // Must come before sessionsOf() below, as add() relies on that order. A track with the
        // same sid replaces the earlier one.
        published_[track->room][track->sid()] = track;
    }
    for (const auto& session : sessionsOf(track->room)) {
        if (session->participantSid() == track->participantSid) continue;
        session->subscribe(track, allowed(track->room, track->participantSid, track->sid(), session->participantSid()));
    }
}

// True when either the router or the registry knew the track, so a track that is only in the
// registry can be unpublished as well. Subscribers drop the track before the participant update
// goes out.
bool MediaRouter::unpublish(const std::string& room, const std::string& participantSid, const std::string& trackSid) {
    bool known = false;
    {
        std::lock_guard lock(mutex_);
        if (auto r = published_.find(room); r != published_.end()) {
            auto it = r->second.find(trackSid);
            if (it != r->second.end() && it->second->participantSid == participantSid) {
                r->second.erase(it);
                known = true;
            }
            if (r->second.empty()) published_.erase(r);
        }
        wanted_.erase({room, trackSid});
    }
    for (const auto& session : sessionsOf(room)) {
        if (session->participantSid() != participantSid) session->dropTrack(trackSid);
    }
    if (registry_) {
        if (auto info = registry_->removeTrack(room, participantSid, trackSid)) {
            known = true;
            announce(room, *info);
        }
    }
    return known;
}

// Unlike unpublish(), this neither changes the registry nor announces anything.
void MediaRouter::unpublishAll(const std::string& room, const std::string& participantSid) {
    std::vector<std::string> sids;
    {
        std::lock_guard lock(mutex_);
        if (auto r = published_.find(room); r != published_.end()) {
            for (auto it = r->second.begin(); it != r->second.end();) {
                if (it->second->participantSid == participantSid) {
                    sids.push_back(it->first);
                    // Has to precede the erase below, which invalidates the iterator the sid is
                    // read from.
                    wanted_.erase({room, it->first});
                    it = r->second.erase(it);
                } else {
                    ++it;
                }
            }
            if (r->second.empty()) published_.erase(r);
        }
    }
    for (const auto& session : sessionsOf(room)) {
        if (session->participantSid() == participantSid) continue;
        for (const auto& sid : sids) session->dropTrack(sid);
    }
}

std::vector<std::shared_ptr<const PublishedTrack>> MediaRouter::publishedTracks(const std::string& room) const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<const PublishedTrack>> out;
    if (auto r = published_.find(room); r != published_.end()) {
        for (const auto& [sid, track] : r->second) out.push_back(track);
    }
    return out;
}

std::shared_ptr<const PublishedTrack> MediaRouter::publishedTrack(const std::string& room, const std::string& trackSid) const {
    std::lock_guard lock(mutex_);
    auto r = published_.find(room);
    if (r == published_.end()) return nullptr;
    auto it = r->second.find(trackSid);
    return it == r->second.end() ? nullptr : it->second;
}

void MediaRouter::broadcast(const std::string& room, const std::string& exceptSid, const SignalResponse& response) const {
    for (const auto& session : sessionsOf(room)) {
        if (session->participantSid() != exceptSid) session->signal(response);
    }
}

// Sends nothing when there is no registry or it does not know the participant.
void MediaRouter::announce(const std::string& room, const std::string& participantSid) const {
    if (!registry_) return;
    if (auto info = registry_->participant(room, participantSid)) announce(room, *info);
}

void MediaRouter::announce(const std::string& room, const pelorix::ParticipantInfo& info) const {
    SignalResponse response;
    *response.mutable_update()->add_participants() = info;
    broadcast(room, info.sid(), response);
}

// A publisher that has set no permission allows everyone. Once one is set, a subscriber needs
// all_participants or an entry that names it and covers the track, so a permission with neither
// denies everybody.
bool MediaRouter::allowed(const std::string& room, const std::string& publisherSid, const std::string& trackSid,
                          const std::string& subscriberSid) const {
    pelorix::SubscriptionPermission permission;
    {
        std::lock_guard lock(mutex_);
        auto it = permissions_.find({room, publisherSid});
        if (it == permissions_.end()) return true;
        // Copied so that the registry is asked with the lock released.
        permission = it->second;
    }
    if (permission.all_participants()) return true;
    std::string identity;
    if (registry_) {
        if (auto info = registry_->participant(room, subscriberSid)) identity = info->identity();
    }
    for (const auto& p : permission.track_permissions()) {
        // The checks for empty fields matter: identity stays empty when the registry does not know
        // the subscriber, and would otherwise equal the unset identity of an entry that names its
        // participant by sid.
        const bool names = (!p.participant_sid().empty() && p.participant_sid() == subscriberSid) ||
                           (!p.participant_identity().empty() && p.participant_identity() == identity);
        if (!names) continue;
        if (p.all_tracks()) return true;
        // No match here does not end the search, since a later entry may name the same subscriber
        // with other tracks.
        for (const auto& sid : p.track_sids())
            if (sid == trackSid) return true;
    }
    return false;
}

void MediaRouter::setPermission(const std::string& room, const std::string& publisherSid,
                                const pelorix::SubscriptionPermission& permission) {
    {
        std::lock_guard lock(mutex_);
        // Replaces the earlier permission as a whole, and is stored first because allowed() reads
        // it back below and for later subscriptions.
        permissions_[{room, publisherSid}] = permission;
    }
    std::vector<std::string> trackSids;
    if (registry_) {
        if (auto info = registry_->participant(room, publisherSid)) {
            for (const auto& t : info->tracks()) trackSids.push_back(t.sid());
        }
    }
    for (const auto& session : sessionsOf(room)) {
        if (session->participantSid() == publisherSid) continue;
        for (const auto& trackSid : trackSids) {
            session->setAllowed(publisherSid, trackSid, allowed(room, publisherSid, trackSid, session->participantSid()));
        }
    }
}

// Merges the wishes of all subscribers of a track and tells its publisher when the merged set
// changes. An empty quality withdraws the subscriber's wish. If B wants HIGH and C wants LOW, the
// set is LOW and HIGH, and MEDIUM is sent as disabled; if C then changes to HIGH, LOW is disabled
// too.
void MediaRouter::setWantedQuality(const std::string& room, const std::string& trackSid, const std::string& subscriberSid,
                                   std::optional<pelorix::VideoQuality> quality) {
    std::shared_ptr<const PublishedTrack> track;
    std::set<int> now;
    {
        std::lock_guard lock(mutex_);
        auto r = published_.find(room);
        if (r == published_.end()) return;
        auto it = r->second.find(trackSid);
        // Only simulcast video has qualities to switch on and off.
        if (it == r->second.end() || it->second->video.size() < 2) return;
        track = it->second;
        auto& wanted = wanted_[{room, trackSid}];
        if (quality) {
            wanted.bySubscriber[subscriberSid] = *quality;
        } else {
            wanted.bySubscriber.erase(subscriberSid);
        }
        for (const auto& [sid, q] : wanted.bySubscriber) now.insert(q);
        // Another subscriber wanting a quality that is already in the set changes nothing for the
        // publisher, so no message is sent.
        if (wanted.lastSent == now) return;
        wanted.lastSent = now;
    }
    SignalResponse response;
    auto* update = response.mutable_subscribed_quality_update();
    update->set_track_sid(trackSid);
    // Each update lists all three qualities, the unwanted ones as disabled, so it stands without
    // the earlier ones. When the last wish is withdrawn, all three go out disabled.
    for (auto q : {pelorix::LOW, pelorix::MEDIUM, pelorix::HIGH}) {
        auto* entry = update->add_subscribed_qualities();
        entry->set_quality(q);
        entry->set_enabled(now.count(q) > 0);
    }
    if (auto publisher = session(room, track->participantSid)) publisher->signal(response);
}

}  // namespace pelorix::devserver
