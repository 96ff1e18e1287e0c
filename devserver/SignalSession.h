#pragma once
// One signalling connection as the server sees it: the participant it joined as, the requests it
// received, and the controls tests use to drive it (send any response as a binary or JSON text
// frame, send raw bytes, go silent, close, drop). The transport underneath (ws or wss) implements
// the frame primitives. Every public member is thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Pelorix/Protos/pelorix_rtc.pb.h"
#include "devserver/MediaRouter.h"
#include "devserver/MediaSession.h"
#include "devserver/RoomRegistry.h"
#include "devserver/ServerHooks.h"

namespace pelorix::devserver {

enum class FrameEncoding { binary, json };

struct SessionInfo {
    std::string identity;
    std::string name;
    std::string room;
    std::string participantSid;
    QueryItems query;
    // The token the participant's client uses from now on (it names the participant), sent once the
    // client has its join response, or as the session resumes; none: nothing is sent.
    std::string refreshToken;
};

// Where a participant's media session sends its responses: the signalling session that holds it now.
// It also keeps what the participant's client was told of the others, across its sessions: the last
// info of each one it was told of, and whether that one is still listed there or was told gone. A
// participant update passes on only what the client can take: nothing older than what it was told,
// and no departure of someone it never heard of.
struct MediaOutlet {
    struct Told {
        pelorix::ParticipantInfo info;
        bool listed = true;
    };
    std::mutex mutex;
    std::weak_ptr<SignalSession> session;
    uint64_t owner = 0;
    std::map<std::string, Told> told;  // by sid; guarded by mutex

    // Sends the response to the session that holds the participant now (none: it is dropped), a
    // participant update only with the entries the client can take, which are then taken as told.
    void send(const SignalResponse& response);
};

// The media sessions of participants, by room and sid, kept when a socket ends without a leave so
// that a resumed session (reconnect=1) can take them over. Thread-safe.
class ResumableMedia {
public:
    struct Entry {
        std::shared_ptr<MediaSession> media;
        std::shared_ptr<MediaOutlet> outlet;
    };
    void put(const std::string& room, const std::string& sid, Entry entry) {
        std::lock_guard lock(mutex_);
        entries_[{room, sid}] = std::move(entry);
    }
    Entry find(const std::string& room, const std::string& sid) const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find({room, sid});
        return it == entries_.end() ? Entry{} : it->second;
    }
    void erase(const std::string& room, const std::string& sid) {
        std::lock_guard lock(mutex_);
        entries_.erase({room, sid});
    }
    // Every media session kept for a resume, forgotten (the server's stop closes them).
    std::vector<std::shared_ptr<MediaSession>> takeAll() {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<MediaSession>> all;
        for (auto& [key, entry] : entries_) {
            if (entry.media) all.push_back(std::move(entry.media));
        }
        entries_.clear();
        return all;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Entry> entries_;
};

struct SessionContext {
    std::shared_ptr<RoomRegistry> registry;
    std::shared_ptr<ServerHooks> hooks;
    std::string serverVersion;
    // Whether each session keeps the requests it received (requests()), for tests.
    bool keepRequests = true;
    int32_t pingInterval = 0;
    int32_t pingTimeout = 0;
    // The media side; none: offers, answers and candidates are only recorded.
    std::shared_ptr<MediaRouter> media;
    std::shared_ptr<ResumableMedia> resumable;
    // How long a participant whose socket ended without a leave may resume before it is forgotten
    // and the others are told it left, and how the server runs something that much later (none:
    // it may resume for as long as the server runs).
    std::chrono::milliseconds departureTimeout{0};
    std::function<void(std::chrono::milliseconds, std::function<void()>)> runAfter;
    // The signalling session of the participant's session `owner` while its socket is open; none:
    // no session is looked up.
    std::function<std::shared_ptr<SignalSession>(const std::string& room, const std::string& participantSid,
                                                 uint64_t owner)>
        sessionOf;
};

class SignalSession : public std::enable_shared_from_this<SignalSession> {
public:
    virtual ~SignalSession() = default;

    // The participant an upgrade brings into the room: a resumed one (reconnect=1) or a new one. A
    // new one takes the place of a participant of the same identity at once: that one's session,
    // when its socket is still open, gets a leave (DUPLICATE_IDENTITY) and closes (one still in its
    // handshake gets it as it starts), its media end and the others get its departure.
    // A resume carries on the participant of sid `resumedSid` when given (see RoomRegistry::resume).
    static JoinSnapshot admit(const SessionContext& context, const std::string& room, const std::string& identity,
                              const std::string& name, bool resume, const std::string& resumedSid = {});

    const SessionInfo& info() const { return info_; }
    const JoinSnapshot& joinSnapshot() const { return snapshot_; }

    // The join response the server sends for this session.
    SignalResponse joinResponse() const;

    void sendResponse(const SignalResponse& response, FrameEncoding encoding = FrameEncoding::binary);
    // Any bytes as one frame (text or binary), e.g. a malformed one.
    void sendRawFrame(std::string bytes, bool text);
    // While silent the session answers nothing (no pongs, no published tracks).
    void setSilent(bool silent);
    bool isSilent() const;
    // The frames handed to the socket that it has not written yet (a client that reads no further
    // leaves them here), until the socket ends.
    size_t unwrittenFrames() const { return unwrittenFrames_.load(); }
    // A close handshake with this code, then the socket closes.
    void close(uint16_t code = 1000, std::string reason = {});
    // The socket closes at once, without a close frame.
    void drop();

    // The server asks the client to leave (a LeaveRequest response).
    void sendLeave(bool canReconnect, pelorix::DisconnectReason reason = pelorix::UNKNOWN_REASON);

    // Answers, on the session's I/O thread, a request that a hook took (its onRequest returned
    // true) as it would have been answered when it came: a server slow to answer it.
    void answerTaken(const SignalRequest& request);

    std::vector<SignalRequest> requests() const;
    // The add-track requests this session received (layers, sizes, disable_dtx...), in order.
    std::vector<AddTrackRequest> addTrackRequests() const;
    // The sync-state messages this session received, in order.
    std::vector<SyncState> syncStates() const;
    // Waits (real time, bounded) for a received request that matches; nothing on time-out.
    std::optional<SignalRequest> waitForRequest(const std::function<bool(const SignalRequest&)>& match, double seconds) const;
    bool waitUntilEnded(double seconds) const;
    bool hasEnded() const;

    // The participant's peer connections, from the server's own join response on (none when media
    // is off or the join was left to a test).
    std::shared_ptr<MediaSession> media() const;
    // Starts the media side by hand, for tests that sent their own join response.
    void startMedia();

protected:
    SignalSession(SessionContext context, SessionInfo info, JoinSnapshot snapshot);

    // Kept by the transport: a frame handed over counts until it is written or dropped.
    std::atomic<size_t> unwrittenFrames_{0};

    virtual void writeFrame(std::string bytes, bool text) = 0;
    // Writes the join response as a binary frame; `done` then says whether it reached a client that
    // is still there (its write went out and the peer had not hung up by then). A transport that
    // cannot tell takes it as delivered once handed over.
    virtual void writeJoin(std::string bytes, std::function<void(bool delivered)> done) {
        writeFrame(std::move(bytes), false);
        done(true);
    }
    virtual void closeFrame(uint16_t code, std::string reason) = 0;
    virtual void dropSocket() = 0;
    // Runs `job` where the session handles its frames (by default, at once on the calling thread).
    virtual void runWithFrames(std::function<void()> job) { job(); }

    // How long the socket may stay silent (nothing from the client, not even a ping) before the
    // session counts as ended without a leave: the ping time-out of the join response; zero when
    // the join response announces no keep-alive (either of its periods below 1).
    std::chrono::seconds silenceLimit() const;

    // Called by the transport.
    void started();
    void handleFrame(const std::string& bytes, bool text);
    void handleEnded();

private:
    void answer(const SignalRequest& request);
    // The server's join response reached the client (its media start and the others learn of it),
    // or it did not, and the session ends at once: its client never had it, so there is nothing to
    // resume and nobody to tell.
    void joinDelivered(bool delivered);
    // Hands the client the token that names its participant (info().refreshToken), if any.
    void sendRefreshToken();
    // A resumed session takes over the participant's media session.
    void adoptMedia();
    // The client hears, in one participant update, of each change to the others that it missed (in
    // this session's handshake, or while the participant waited to resume): those who came or
    // changed with their current info, those who went with their departure.
    // `everything`: every participant's current info and every departure, also those the client was
    // told of already (a resumed client may not have read what was written to its lost connection).
    void catchUp(const std::shared_ptr<MediaOutlet>& outlet, bool everything = false);
    // The participant is another session's now: this one gets the leave with DUPLICATE_IDENTITY and
    // closes (once, however many find it so).
    void endAsReplaced();
    // The media session's phases reach the hooks with the session that holds it now.
    void attachPhases(const std::shared_ptr<MediaSession>& media, const std::shared_ptr<MediaOutlet>& outlet);
    // The participant of session `owner` did not resume in time: its parked peer connections close,
    // its tracks stop and the others get its departure.
    static void expireDeparture(const SessionContext& context, const std::string& room, const std::string& sid,
                                uint64_t owner);

    SessionContext context_;
    SessionInfo info_;
    JoinSnapshot snapshot_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<SignalRequest> requests_;
    bool silent_ = false;
    bool ended_ = false;
    bool leftOnPurpose_ = false;  // the client sent leave
    bool leaveSent_ = false;      // the server sent leave: the participant leaves as the socket ends
    // Whether the client has the session: a resumed one had it before; a new one once the join
    // response was delivered (or a test took the join over). A session that ends before that leaves
    // for good at once, without a departure time-out.
    bool clientHasSession_ = false;
    bool replaced_ = false;       // told it was replaced
    uint64_t trackCounter_ = 0;
    std::shared_ptr<MediaSession> media_;
};

}  // namespace pelorix::devserver
