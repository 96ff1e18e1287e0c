#pragma once
// The server's model of its rooms and their participants. A room is made when its first
// participant joins and forgotten when its last one leaves. Thread-safe.

#include <deque>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Pelorix/Protos/pelorix_models.pb.h"

namespace pelorix::devserver {

struct RoomSettings {
    bool subscriberPrimary = true;
};

// What a joining participant learns: the room, itself, and who was there before (also those whose
// socket ended and who may still resume).
struct JoinSnapshot {
    pelorix::Room room;
    pelorix::ParticipantInfo participant;
    std::vector<pelorix::ParticipantInfo> others;
    RoomSettings settings;
    // The signalling session that holds the participant (a resume hands it to the new session).
    uint64_t owner = 0;
    // A resumed session (reconnect=1): the participant carries on and gets no new join response.
    bool resumed = false;
    // The participant of the same identity that this join took the place of (it was in the room,
    // connected or waiting to resume), and the session that held it.
    std::optional<pelorix::ParticipantInfo> replaced;
    uint64_t replacedOwner = 0;
};

class RoomRegistry {
public:
    explicit RoomRegistry(RoomSettings defaults = {}) : defaults_(defaults) {}

    // How a room is configured before (or after) it is made.
    void configure(const std::string& roomName, RoomSettings settings);

    // A new participant. One of the same identity already in the room (connected, or waiting to
    // resume) leaves it at once: the snapshot names it as replaced.
    JoinSnapshot join(const std::string& roomName, const std::string& identity, const std::string& name);
    // A quick reconnect: the participant carries on under a new owner (with its sid kept, also when
    // its old socket already ended); a join when the room does not hold it. The participant is the
    // one of sid `participantSid` when the client's token names one (a token handed out after its
    // join), else the one of this identity.
    JoinSnapshot resume(const std::string& roomName, const std::string& identity, const std::string& name,
                        const std::string& participantSid = {});
    // Whether that participant is in the room or may still resume there. One named by sid that a
    // later join of its identity replaced is not: its client must join again, and must not carry on
    // the participant that replaced it.
    bool canResume(const std::string& roomName, const std::string& identity, const std::string& participantSid = {}) const;
    // Whether a join of its identity took the place of participant `participantSid` (the latest
    // few thousand such are remembered).
    bool wasReplaced(const std::string& roomName, const std::string& participantSid) const;
    // Whether the participant is in the room and session `owner` holds it (no later join of its
    // identity took its place, no later resume took it over).
    bool holds(const std::string& roomName, const std::string& participantSid, uint64_t owner) const;
    // Removes the participant, unless `owner` is given and another session has taken it over since.
    // A participant that did not leave on purpose (its socket ended) stays in the room, with its
    // tracks, and can be resumed, until expireDeparted() removes it.
    void leave(const std::string& roomName, const std::string& participantSid, std::optional<uint64_t> owner = std::nullopt,
               bool resumable = true);
    // Removes a participant whose socket of session `owner` ended without a leave, once its time to
    // resume is over. Returns its last info, or none when it has resumed (or was replaced, or
    // removed) since.
    std::optional<pelorix::ParticipantInfo> expireDeparted(const std::string& roomName,
                                                           const std::string& participantSid, uint64_t owner);

    // Every participant in the room, those waiting to resume included.
    std::vector<pelorix::ParticipantInfo> participants(const std::string& roomName) const;
    // The participants whose socket ended without a leave and who may still resume in the room
    // (they are in the room, and the others still see them).
    std::vector<pelorix::ParticipantInfo> departed(const std::string& roomName) const;
    // The participant's current info; none when it is not in the room.
    std::optional<pelorix::ParticipantInfo> participant(const std::string& roomName, const std::string& participantSid) const;
    std::optional<pelorix::Room> room(const std::string& roomName) const;

    // The changes below return the participant's new info (its version raised by one), or none when
    // the participant (or the track) is not in the room.
    // `cid`, when given, is the client's id of the track in its add-track request: the track is filed
    // under it for filedTrack().
    std::optional<pelorix::ParticipantInfo> addTrack(const std::string& roomName, const std::string& participantSid,
                                                     const pelorix::TrackInfo& track, const std::string& cid = {});
    // The participant's track filed for an add-track of this cid, while it is still published: a
    // client that asks again (its answer was lost with a connection) gets the same track.
    std::optional<pelorix::TrackInfo> filedTrack(const std::string& roomName, const std::string& participantSid,
                                                 const std::string& cid) const;
    std::optional<pelorix::ParticipantInfo> removeTrack(const std::string& roomName, const std::string& participantSid,
                                                        const std::string& trackSid);
    std::optional<pelorix::ParticipantInfo> setTrackMuted(const std::string& roomName, const std::string& participantSid,
                                                          const std::string& trackSid, bool muted);
    std::optional<pelorix::ParticipantInfo> setMetadata(const std::string& roomName, const std::string& participantSid,
                                                        const std::string& metadata);
    // The room's new info; none when the room does not exist.
    std::optional<pelorix::Room> setRoomMetadata(const std::string& roomName, const std::string& metadata);

private:
    struct RoomRecord {
        pelorix::Room info;
        std::map<std::string, pelorix::ParticipantInfo> participants;  // by sid
        std::map<std::string, uint64_t> owners;                         // by sid
        // By participant sid: the track sid filed for each add-track cid, for its tracks published.
        std::map<std::string, std::map<std::string, std::string>> filedCids;
    };
    JoinSnapshot joinLocked(const std::string& roomName, const std::string& identity, const std::string& name);
    // Participants in the room whose socket ended, by room and sid, with the session that held them
    // when it ended.
    std::map<std::pair<std::string, std::string>, uint64_t> departed_;
    // Participants a join of their identity replaced, by room and sid, oldest first (bounded).
    static constexpr size_t kReplacedKept = 4096;
    std::set<std::pair<std::string, std::string>> replaced_;
    std::deque<std::pair<std::string, std::string>> replacedOrder_;
    // The sid of the room's participant of this identity; empty when there is none.
    std::string findIdentity(const RoomRecord& room, const std::string& identity) const;
    // The participant a resume names: by sid when given (and of this identity), else by identity.
    std::string findResumed(const RoomRecord& room, const std::string& identity, const std::string& participantSid) const;
    // Takes the participant out of the room (and forgets the room once it is empty).
    void removeLocked(std::map<std::string, RoomRecord>::iterator room, const std::string& participantSid);
    uint64_t ownerCounter_ = 0;

    std::string nextSid(const char* prefix);
    pelorix::ParticipantInfo* find(const std::string& roomName, const std::string& participantSid);
    // Applies `change` to the participant's track of that sid and bumps the info's version; nothing
    // (and no change) when the participant or the track is unknown.
    std::optional<pelorix::ParticipantInfo> changeTrack(
        const std::string& roomName, const std::string& participantSid, const std::string& trackSid,
        const std::function<void(google::protobuf::RepeatedPtrField<pelorix::TrackInfo>&,
                                 google::protobuf::RepeatedPtrField<pelorix::TrackInfo>::iterator)>& change);

    mutable std::mutex mutex_;
    RoomSettings defaults_;
    std::map<std::string, RoomSettings> settings_;
    std::map<std::string, RoomRecord> rooms_;
    uint64_t counter_ = 0;
};

}  // namespace pelorix::devserver
