#include "devserver/SignalSession.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "Pelorix/Protos/MessageCodec.h"

namespace pelorix::devserver {

namespace {

// The media of a participant that leaves for good. Its tracks stop reaching the others before its
// connections close, and only once it publishes nothing more: a track whose media were still on
// the way would be forwarded after the others heard of the departure.
void endMedia(const SessionContext& context, const std::string& room, const std::string& sid, MediaSession& media) {
    media.stopPublishing();
    if (context.media) context.media->unpublishAll(room, sid);
    media.close();
}

// The participant's departure as the others hear of it: its last info, gone and without tracks.
pelorix::ParticipantInfo departureOf(pelorix::ParticipantInfo info) {
    info.set_state(pelorix::ParticipantInfo::DISCONNECTED);
    info.clear_tracks();
    info.set_version(info.version() + 1);
    return info;
}

// The others hear that the participant left.
void announceDeparture(const SessionContext& context, const std::string& room, pelorix::ParticipantInfo info) {
    if (!context.media) return;
    context.media->announce(room, departureOf(std::move(info)));
}

// Whether a client told `told` of the others so far can take `info`: not when it is older than what
// it has of that participant, nor a departure of one it never heard of or was told gone, nor (with
// `changesOnly`) what it has already. When it can, `info` is taken as told.
bool take(std::map<std::string, MediaOutlet::Told>& told, const pelorix::ParticipantInfo& info, bool changesOnly) {
    const bool gone = info.state() == pelorix::ParticipantInfo::DISCONNECTED;
    auto it = told.find(info.sid());
    if (it == told.end()) {
        if (gone) return false;
        told.emplace(info.sid(), MediaOutlet::Told{info, true});
        return true;
    }
    auto& known = it->second;
    if (info.version() < known.info.version()) return false;
    const bool same = info.version() == known.info.version();
    if (!known.listed && (gone || same)) return false;
    if (known.listed && same && !gone && changesOnly) return false;
    known.info = info;
    known.listed = !gone;
    return true;
}

}  // namespace

void MediaOutlet::send(const SignalResponse& response) {
    std::shared_ptr<SignalSession> target;  // released after the lock
    std::lock_guard lock(mutex);
    target = session.lock();
    if (!target) return;
    if (!response.has_update()) return target->sendResponse(response);
    SignalResponse passed;
    auto* update = passed.mutable_update();
    for (const auto& info : response.update().participants()) {
        if (info.sid() == target->info().participantSid || take(told, info, false)) *update->add_participants() = info;
    }
    if (update->participants_size() > 0) target->sendResponse(passed);
}

JoinSnapshot SignalSession::admit(const SessionContext& context, const std::string& room, const std::string& identity,
                                  const std::string& name, bool resume, const std::string& resumedSid) {
    auto snapshot = resume ? context.registry->resume(room, identity, name, resumedSid)
                           : context.registry->join(room, identity, name);
    if (!snapshot.replaced) return snapshot;
    const auto& sid = snapshot.replaced->sid();
    // Its session, when its socket is open; one still in its handshake finds out as it starts.
    auto old = context.sessionOf ? context.sessionOf(room, sid, snapshot.replacedOwner) : nullptr;
    if (old) old->endAsReplaced();
    // Its media end as at any departure for good, whether its session is connected or parked, and
    // whichever session of the participant last held them: the sid is out of the room for good.
    std::vector<std::shared_ptr<MediaSession>> media;
    if (old && old->media()) media.push_back(old->media());
    if (context.resumable) {
        auto entry = context.resumable->find(room, sid);
        if (entry.media) {
            context.resumable->erase(room, sid);
            if (media.empty() || media.front() != entry.media) media.push_back(entry.media);
        }
    }
    for (const auto& m : media) {
        if (context.media) context.media->remove(*m);
        endMedia(context, room, sid, *m);
    }
    if (media.empty() && context.media) context.media->unpublishAll(room, sid);
    announceDeparture(context, room, *snapshot.replaced);
    return snapshot;
}

void SignalSession::endAsReplaced() {
    {
        std::lock_guard lock(mutex_);
        if (replaced_) return;
        replaced_ = true;
    }
    sendLeave(false, pelorix::DUPLICATE_IDENTITY);
    close(1000, "duplicate identity");
}

SignalSession::SignalSession(SessionContext context, SessionInfo info, JoinSnapshot snapshot)
    : context_(std::move(context)),
      info_(std::move(info)),
      snapshot_(std::move(snapshot)),
      clientHasSession_(snapshot_.resumed) {}

std::chrono::seconds SignalSession::silenceLimit() const {
    return std::chrono::seconds(context_.pingInterval >= 1 && context_.pingTimeout >= 1 ? context_.pingTimeout : 0);
}

SignalResponse SignalSession::joinResponse() const {
    SignalResponse response;
    auto* join = response.mutable_join();
    *join->mutable_room() = snapshot_.room;
    *join->mutable_participant() = snapshot_.participant;
    for (const auto& other : snapshot_.others) *join->add_other_participants() = other;
    join->set_server_version(context_.serverVersion);
    join->set_subscriber_primary(snapshot_.settings.subscriberPrimary);
    join->set_ping_interval(context_.pingInterval);
    join->set_ping_timeout(context_.pingTimeout);
    join->mutable_server_info()->set_version(context_.serverVersion);
    join->mutable_server_info()->set_protocol(8);
    return response;
}

void SignalSession::started() {
    bool sendJoin = context_.hooks ? context_.hooks->onSessionStarted(shared_from_this()) : true;
    // A later join of this identity (or a later resume) took the participant while this session was
    // in its handshake, before a session could be found to be told: it is told now. One that takes
    // it from here on finds this session open.
    if (context_.registry && !context_.registry->holds(info_.room, info_.participantSid, snapshot_.owner)) {
        endAsReplaced();
        return;
    }
    if (snapshot_.resumed) {
        // A resumed session carries on the participant's session: no new join response, and the
        // participant's peer connections (kept when the old socket ended) now answer through it.
        sendRefreshToken();
        adoptMedia();
        return;
    }
    if (!sendJoin) {
        // The test answers the join itself.
        std::lock_guard lock(mutex_);
        clientHasSession_ = true;
        return;
    }
    // The others learn of the participant only once its client has the join response: a client
    // that gave up on its join before the server got to it never becomes a participant to them.
    writeJoin(joinResponse().SerializeAsString(),
              [self = shared_from_this()](bool delivered) { self->joinDelivered(delivered); });
    sendRefreshToken();
    if (context_.hooks) context_.hooks->onPhase(shared_from_this(), SessionPhase::joined);
}

void SignalSession::sendRefreshToken() {
    if (info_.refreshToken.empty()) return;
    SignalResponse response;
    response.set_refresh_token(info_.refreshToken);
    sendResponse(response);
}

void SignalSession::joinDelivered(bool delivered) {
    {
        std::lock_guard lock(mutex_);
        if (delivered && !ended_) clientHasSession_ = true;
    }
    if (delivered) return startMedia();
    drop();
}

void SignalSession::attachPhases(const std::shared_ptr<MediaSession>& media, const std::shared_ptr<MediaOutlet>& outlet) {
    if (!context_.hooks) return;
    media->setPhaseHandler([hooks = context_.hooks, outlet](SessionPhase phase) {
        std::shared_ptr<SignalSession> target;
        {
            std::lock_guard lock(outlet->mutex);
            target = outlet->session.lock();
        }
        if (target) hooks->onPhase(target, phase);
    });
}

void SignalSession::startMedia() {
    if (!context_.media) return;
    auto outlet = std::make_shared<MediaOutlet>();
    outlet->session = weak_from_this();
    outlet->owner = snapshot_.owner;
    // The client knows the others from its join response.
    for (const auto& other : snapshot_.others) outlet->told[other.sid()] = MediaOutlet::Told{other, true};
    auto media = MediaSession::create(info_.room, info_.participantSid,
                                      [outlet](const SignalResponse& response) { outlet->send(response); },
                                      context_.media);
    {
        std::lock_guard lock(mutex_);
        if (media_ || ended_) return;
        media_ = media;
    }
    if (context_.resumable) context_.resumable->put(info_.room, info_.participantSid, {media, outlet});
    attachPhases(media, outlet);
    media->start();
    // The client knows of every track before it is offered one, and of every change the room
    // announces from here on.
    catchUp(outlet);
    // Added once started, so that the tracks of the others it is handed find its connections.
    context_.media->add(media);
    catchUp(outlet);
    // The others learn of the new participant.
    context_.media->announce(info_.room, info_.participantSid);
}

void SignalSession::catchUp(const std::shared_ptr<MediaOutlet>& outlet, bool everything) {
    if (!context_.registry) return;
    std::shared_ptr<SignalSession> target;  // released after the lock
    std::lock_guard lock(outlet->mutex);
    target = outlet->session.lock();
    if (target.get() != this) return;  // another session holds the participant now
    SignalResponse response;
    auto* update = response.mutable_update();
    std::set<std::string> inRoom;
    for (const auto& info : context_.registry->participants(info_.room)) {
        if (info.sid() == info_.participantSid) continue;
        inRoom.insert(info.sid());
        if (take(outlet->told, info, !everything)) *update->add_participants() = info;
    }
    for (auto& [sid, told] : outlet->told) {
        if (inRoom.count(sid)) continue;
        if (told.listed) {
            told.info = departureOf(told.info);
            told.listed = false;
        } else if (!everything) {
            continue;
        }
        *update->add_participants() = told.info;
    }
    if (update->participants_size() > 0) sendResponse(response);
}

void SignalSession::adoptMedia() {
    if (!context_.resumable) return;
    auto entry = context_.resumable->find(info_.room, info_.participantSid);
    if (!entry.media) return;
    entry.media->switchConnection([&] {
        std::lock_guard lock(entry.outlet->mutex);
        entry.outlet->session = weak_from_this();
        entry.outlet->owner = snapshot_.owner;
    });
    {
        std::lock_guard lock(mutex_);
        media_ = entry.media;
    }
    attachPhases(entry.media, entry.outlet);
    // What changed while the participant waited reaches it before any track it is offered again,
    // and so does what was written to its lost connection (it may never have been read).
    catchUp(entry.outlet, true);
    if (context_.media) context_.media->add(entry.media);
    catchUp(entry.outlet);
}

std::shared_ptr<MediaSession> SignalSession::media() const {
    std::lock_guard lock(mutex_);
    return media_;
}

void SignalSession::sendResponse(const SignalResponse& response, FrameEncoding encoding) {
    if (encoding == FrameEncoding::json) {
        writeFrame(pelorix::encodeJson(response), true);
    } else {
        writeFrame(response.SerializeAsString(), false);
    }
}

void SignalSession::sendRawFrame(std::string bytes, bool text) { writeFrame(std::move(bytes), text); }

void SignalSession::setSilent(bool silent) {
    std::lock_guard lock(mutex_);
    silent_ = silent;
}

bool SignalSession::isSilent() const {
    std::lock_guard lock(mutex_);
    return silent_;
}

void SignalSession::close(uint16_t code, std::string reason) { closeFrame(code, std::move(reason)); }

void SignalSession::drop() { dropSocket(); }

std::vector<SignalRequest> SignalSession::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void SignalSession::sendLeave(bool canReconnect, pelorix::DisconnectReason reason) {
    {
        // The server has ended the participant's session: the client joins anew if it comes back
        // (a reconnect the leave allows is a new join), so nothing waits for a resume.
        std::lock_guard lock(mutex_);
        leaveSent_ = true;
    }
    SignalResponse response;
    response.mutable_leave()->set_can_reconnect(canReconnect);
    response.mutable_leave()->set_reason(reason);
    sendResponse(response);
}

std::vector<AddTrackRequest> SignalSession::addTrackRequests() const {
    std::lock_guard lock(mutex_);
    std::vector<AddTrackRequest> out;
    for (const auto& r : requests_) {
        if (r.has_add_track()) out.push_back(r.add_track());
    }
    return out;
}

std::vector<SyncState> SignalSession::syncStates() const {
    std::lock_guard lock(mutex_);
    std::vector<SyncState> out;
    for (const auto& r : requests_) {
        if (r.has_sync_state()) out.push_back(r.sync_state());
    }
    return out;
}

std::optional<SignalRequest> SignalSession::waitForRequest(const std::function<bool(const SignalRequest&)>& match,
                                                           double seconds) const {
    std::unique_lock lock(mutex_);
    std::optional<SignalRequest> found;
    changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
        for (const auto& r : requests_) {
            if (match(r)) {
                found = r;
                return true;
            }
        }
        return false;
    });
    return found;
}

bool SignalSession::waitUntilEnded(double seconds) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return ended_; });
}

bool SignalSession::hasEnded() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

void SignalSession::handleFrame(const std::string& bytes, bool text) {
    auto request = text ? pelorix::decodeJson<SignalRequest>(bytes) : pelorix::decodeBinary<SignalRequest>(bytes);
    if (!request) return;  // a malformed frame is dropped; the connection stays
    bool silent = false;
    {
        std::lock_guard lock(mutex_);
        if (context_.keepRequests) requests_.push_back(*request);
        silent = silent_;
    }
    changed_.notify_all();
    if (context_.hooks && context_.hooks->onRequest(shared_from_this(), *request)) return;
    if (!silent) answer(*request);
}

void SignalSession::answerTaken(const SignalRequest& request) {
    runWithFrames([self = shared_from_this(), request] {
        if (!self->hasEnded()) self->answer(request);
    });
}

void SignalSession::answer(const SignalRequest& request) {
    switch (request.message_case()) {
        case SignalRequest::kPing: {
            SignalResponse pong;
            pong.set_pong(request.ping());
            sendResponse(pong);
            return;
        }
        case SignalRequest::kAddTrack: {
            const auto& add = request.add_track();
            SignalResponse response;
            auto* published = response.mutable_track_published();
            published->set_cid(add.cid());
            // Asked again (the answer went with a lost connection): the track filed the first time.
            if (auto filed = context_.registry ? context_.registry->filedTrack(info_.room, info_.participantSid, add.cid())
                                               : std::nullopt) {
                *published->mutable_track() = *filed;
                sendResponse(response);
                return;
            }
            auto* track = published->mutable_track();
            {
                // A resumed session counts afresh: skip the sids the participant's earlier sessions gave.
                auto known = context_.registry ? context_.registry->participant(info_.room, info_.participantSid)
                                               : std::nullopt;
                auto taken = [&](const std::string& sid) {
                    if (!known) return false;
                    return std::any_of(known->tracks().begin(), known->tracks().end(),
                                       [&](const pelorix::TrackInfo& t) { return t.sid() == sid; });
                };
                std::string sid;
                std::lock_guard lock(mutex_);
                do {
                    sid = "TR_" + info_.participantSid + "_" + std::to_string(++trackCounter_);
                } while (taken(sid));
                track->set_sid(sid);
            }
            track->set_name(add.name());
            track->set_type(add.type());
            track->set_source(add.source());
            track->set_width(add.width());
            track->set_height(add.height());
            track->set_muted(add.muted());
            track->set_disable_dtx(add.disable_dtx());
            *track->mutable_layers() = add.layers();
            track->set_simulcast(add.layers_size() > 1);
            track->set_stereo(add.stereo());
            track->set_disable_red(add.disable_red());
            // Listed first, so that the others know the publication before its media comes.
            if (context_.registry) context_.registry->addTrack(info_.room, info_.participantSid, *track, add.cid());
            if (auto m = media()) m->expectTrack(add.cid(), *track);
            sendResponse(response);
            if (context_.hooks) context_.hooks->onPhase(shared_from_this(), SessionPhase::trackPublished);
            if (context_.media) context_.media->announce(info_.room, info_.participantSid);
            return;
        }
        case SignalRequest::kMute: {
            const auto& mute = request.mute();
            if (!context_.registry) return;
            if (auto info = context_.registry->setTrackMuted(info_.room, info_.participantSid, mute.sid(), mute.muted())) {
                if (context_.media) context_.media->announce(info_.room, *info);
            }
            return;
        }
        case SignalRequest::kSubscription:
            if (auto m = media()) m->updateSubscription(request.subscription());
            return;
        case SignalRequest::kSubscriptionPermission:
            if (context_.media) context_.media->setPermission(info_.room, info_.participantSid, request.subscription_permission());
            return;
        case SignalRequest::kTrackSetting:
            if (auto m = media()) m->updateTrackSettings(request.track_setting());
            return;
        case SignalRequest::kOffer:
            if (auto m = media()) m->handleOffer(request.offer());
            return;
        case SignalRequest::kAnswer:
            if (auto m = media()) m->handleAnswer(request.answer());
            return;
        case SignalRequest::kTrickle:
            if (auto m = media()) m->handleTrickle(request.trickle());
            return;
        case SignalRequest::kSyncState:
            // A resuming client restarts ICE and waits for a fresh subscriber offer.
            if (auto m = media()) m->handleSyncState(request.sync_state());
            return;
        case SignalRequest::kLeave:
            {
                std::lock_guard lock(mutex_);
                leftOnPurpose_ = true;
            }
            close(1000, "leave");
            return;
        default:
            return;  // recorded only
    }
}

void SignalSession::handleEnded() {
    {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        ended_ = true;
    }
    changed_.notify_all();
    // A participant whose client never had the session (its join response was not delivered) has
    // nothing to resume.
    bool resumable = true;
    {
        std::lock_guard lock(mutex_);
        resumable = !leftOnPurpose_ && !leaveSent_ && clientHasSession_;
    }
    if (auto m = media()) {
        // Peer connections that a resumed session took over are not this session's any more; those of
        // a socket that ended without a leave wait for a resume.
        auto entry = context_.resumable ? context_.resumable->find(info_.room, info_.participantSid)
                                        : ResumableMedia::Entry{};
        bool owned = true;
        if (entry.outlet) {
            std::lock_guard lock(entry.outlet->mutex);
            owned = entry.outlet->owner == snapshot_.owner;
            if (owned && resumable) entry.outlet->session.reset();
        }
        if (owned) {
            // Out of the router either way: a parked session forwards nothing until it is resumed.
            if (context_.media) context_.media->remove(*m);
            if (!resumable) {
                if (context_.resumable) context_.resumable->erase(info_.room, info_.participantSid);
                endMedia(context_, info_.room, info_.participantSid, *m);
            }
        }
    }
    std::optional<pelorix::ParticipantInfo> leaving;
    if (!resumable && context_.registry) leaving = context_.registry->participant(info_.room, info_.participantSid);
    if (context_.registry) context_.registry->leave(info_.room, info_.participantSid, snapshot_.owner, resumable);
    if (leaving && !context_.registry->participant(info_.room, info_.participantSid)) {
        // The others learn that the participant left (a participant that may still resume stays).
        announceDeparture(context_, info_.room, *leaving);
    }
    if (resumable && context_.runAfter) {
        context_.runAfter(context_.departureTimeout,
                          [context = context_, room = info_.room, sid = info_.participantSid, owner = snapshot_.owner] {
                              expireDeparture(context, room, sid, owner);
                          });
    }
    if (context_.hooks) context_.hooks->onSessionEnded(shared_from_this());
}

void SignalSession::expireDeparture(const SessionContext& context, const std::string& room, const std::string& sid,
                                    uint64_t owner) {
    if (!context.registry) return;
    auto gone = context.registry->expireDeparted(room, sid, owner);
    if (!gone) return;  // it resumed in time
    if (context.resumable) {
        auto entry = context.resumable->find(room, sid);
        bool parked = false;
        if (entry.media && entry.outlet) {
            std::lock_guard lock(entry.outlet->mutex);
            parked = entry.outlet->owner == owner;
        }
        if (parked) {
            context.resumable->erase(room, sid);
            endMedia(context, room, sid, *entry.media);
        }
    }
    announceDeparture(context, room, *gone);
}

}  // namespace pelorix::devserver
