#pragma once
// The media sessions of every room and what passes between them:
// - user data: a user packet received from one participant goes to every other participant of its
//   room, or only to those of its destination sids, with the sender's participant sid set by the
//   server;
// - published tracks: each is forwarded to every other participant's subscriber connection, also
//   to participants who join later, until it is unpublished;
// - participant updates: the participant's info from the room registry goes to the others;
// - subscribed qualities: what the subscribers of a simulcast track want, sent to its publisher
//   whenever it changes.
// Thread-safe; nothing is called on a session while the router's lock is held.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Pelorix/Protos/pelorix_models.pb.h"
#include "Pelorix/Protos/pelorix_rtc.pb.h"
#include "devserver/PublishedTrack.h"

namespace pelorix::devserver {

class MediaSession;
class RoomRegistry;

class MediaRouter {
public:
    // Without a registry no participant updates are sent.
    explicit MediaRouter(std::shared_ptr<RoomRegistry> registry = nullptr) : registry_(std::move(registry)) {}

    // Adds a started session (or one resumed) and hands it every track the others of its room publish;
    // a resumed session stops forwarding those unpublished while it was away.
    void add(const std::shared_ptr<MediaSession>& session);
    void remove(const MediaSession& session);

    // Closes every session and forgets it (the server's stop).
    void closeAll();

    // The live session of a participant, or null.
    std::shared_ptr<MediaSession> session(const std::string& room, const std::string& participantSid) const;
    std::vector<std::shared_ptr<MediaSession>> sessionsOf(const std::string& room) const;

    // Forwards `packet` (a user packet received on the sender's publisher channel of `kind`);
    // returns how many participants it was handed to.
    size_t forward(const std::string& room, const std::string& senderSid, pelorix::UserPacket packet,
                   pelorix::DataPacket::Kind kind) const;

    // A track's media has arrived: every other participant of the room gets it forwarded.
    void publish(std::shared_ptr<const PublishedTrack> track);
    // Stops forwarding the track, takes it out of its participant's info and tells the others.
    // Returns false when no such track was known (neither published nor listed).
    bool unpublish(const std::string& room, const std::string& participantSid, const std::string& trackSid);
    // Every track of the participant, as when it leaves for good (no participant update is sent).
    void unpublishAll(const std::string& room, const std::string& participantSid);
    std::vector<std::shared_ptr<const PublishedTrack>> publishedTracks(const std::string& room) const;
    std::shared_ptr<const PublishedTrack> publishedTrack(const std::string& room, const std::string& trackSid) const;

    // Sends `response` on the signalling connection of every participant of the room but `exceptSid`.
    void broadcast(const std::string& room, const std::string& exceptSid, const SignalResponse& response) const;
    // A participant update with the participant's current info to every other participant.
    void announce(const std::string& room, const std::string& participantSid) const;
    // A participant update with exactly this info to every participant but its own.
    void announce(const std::string& room, const pelorix::ParticipantInfo& info) const;

    // The publisher's subscription permissions (its SubscriptionPermission request): a subscriber
    // that may not receive a track of this publisher stops receiving it and gets a
    // subscription-permission update; one allowed again gets the track back and an update.
    void setPermission(const std::string& room, const std::string& publisherSid,
                       const pelorix::SubscriptionPermission& permission);
    // Whether `subscriberSid` may receive the publisher's track (true while the publisher set none).
    bool allowed(const std::string& room, const std::string& publisherSid, const std::string& trackSid,
                 const std::string& subscriberSid) const;

    // What one subscriber receives of a video track now (none: nothing); when the set of qualities
    // wanted by all subscribers changes, the publisher gets a subscribed-quality update.
    void setWantedQuality(const std::string& room, const std::string& trackSid, const std::string& subscriberSid,
                          std::optional<pelorix::VideoQuality> quality);

private:
    std::shared_ptr<RoomRegistry> registry_;
    mutable std::mutex mutex_;
    std::map<std::string, std::map<std::string, std::weak_ptr<MediaSession>>> rooms_;  // room -> sid -> session
    std::map<std::string, std::map<std::string, std::shared_ptr<const PublishedTrack>>> published_;  // room -> track sid
    struct Wanted {
        std::map<std::string, pelorix::VideoQuality> bySubscriber;
        std::optional<std::set<int>> lastSent;
    };
    std::map<std::pair<std::string, std::string>, Wanted> wanted_;  // (room, track sid)
    std::map<std::pair<std::string, std::string>, pelorix::SubscriptionPermission> permissions_;  // (room, publisher)
};

}  // namespace pelorix::devserver
