#pragma once
// One signalling connection as the server sees it: the participant it joined as, the requests it
// received, and the controls tests use to drive it (send any response as a binary or JSON text
// frame, send raw bytes, go silent, close, drop). The transport underneath (ws or wss) implements
// the frame primitives. Every public member is thread-safe.

#include <condition_variable>
#include <cstdint>
#include <functional>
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
};

struct SessionContext {
    std::shared_ptr<RoomRegistry> registry;
    std::shared_ptr<ServerHooks> hooks;
    std::string serverVersion;
    int32_t pingInterval = 0;
    int32_t pingTimeout = 0;
    // The media side; none: offers, answers and candidates are only recorded.
    std::shared_ptr<MediaRouter> media;
};

class SignalSession : public std::enable_shared_from_this<SignalSession> {
public:
    virtual ~SignalSession() = default;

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
    // A close handshake with this code, then the socket closes.
    void close(uint16_t code = 1000, std::string reason = {});
    // The socket closes at once, without a close frame.
    void drop();

    std::vector<SignalRequest> requests() const;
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

    virtual void writeFrame(std::string bytes, bool text) = 0;
    virtual void closeFrame(uint16_t code, std::string reason) = 0;
    virtual void dropSocket() = 0;

    // Called by the transport.
    void started();
    void handleFrame(const std::string& bytes, bool text);
    void handleEnded();

private:
    void answer(const SignalRequest& request);

    SessionContext context_;
    SessionInfo info_;
    JoinSnapshot snapshot_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<SignalRequest> requests_;
    bool silent_ = false;
    bool ended_ = false;
    uint64_t trackCounter_ = 0;
    std::shared_ptr<MediaSession> media_;
};

}  // namespace pelorix::devserver
