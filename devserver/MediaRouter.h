#pragma once
// The media sessions of every room, and the forwarding of user data between them: a user packet
// received from one participant goes to every other participant of its room, or only to those of
// its destination sids, with the sender's participant sid set by the server. Thread-safe.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Pelorix/Protos/pelorix_models.pb.h"

namespace pelorix::devserver {

class MediaSession;

class MediaRouter {
public:
    void add(const std::shared_ptr<MediaSession>& session);
    void remove(const MediaSession& session);

    // The live session of a participant, or null.
    std::shared_ptr<MediaSession> session(const std::string& room, const std::string& participantSid) const;

    // Forwards `packet` (a user packet received on the sender's publisher channel of `kind`);
    // returns how many participants it was handed to.
    size_t forward(const std::string& room, const std::string& senderSid, pelorix::UserPacket packet,
                   pelorix::DataPacket::Kind kind) const;

private:
    std::vector<std::shared_ptr<MediaSession>> sessionsOf(const std::string& room) const;

    mutable std::mutex mutex_;
    std::map<std::string, std::map<std::string, std::weak_ptr<MediaSession>>> rooms_;  // room -> sid -> session
};

}  // namespace pelorix::devserver
