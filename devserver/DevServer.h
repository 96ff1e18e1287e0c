#pragma once
// The development media server, signalling side: WebSocket upgrades at a path ending "rtc" (the
// query is recorded), the validate endpoint at a path ending "validate", access tokens it issues
// itself (HMAC-SHA256 with the secret of its settings; a missing, forged or expired token gets
// HTTP 401 with the reason as plain text), the join response, pongs, and test hooks to make it
// misbehave or to put messages in at chosen points of a session. With media on, it also answers
// add-track requests, forwards published tracks between participants (MediaSession, MediaRouter)
// and keeps everyone's participant information current with participant updates. Runs on its
// own I/O thread; start() binds a loopback port (0: an ephemeral one).
//
// Thread-safe. Destroying the server stops it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devserver/AccessToken.h"
#include "devserver/RoomRegistry.h"
#include "devserver/ServerHooks.h"
#include "devserver/SignalSession.h"

namespace pelorix::devserver {

struct TlsIdentity {
    std::string certificateChainPem;
    std::string privateKeyPem;
};

struct DevServerSettings {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::string tokenSecret;  // required
    std::optional<TlsIdentity> tls;  // wss/https when set
    std::string serverVersion = "1.5.0";
    int32_t pingInterval = 10;
    int32_t pingTimeout = 20;
    // A participant whose socket ends without a leave may resume (reconnect=1) for this many
    // seconds; then it is forgotten and the others get its departure. 0 or less: at once; longer
    // than maxDepartureTimeout: that long.
    static constexpr double maxDepartureTimeout = 86400.0;
    double departureTimeout = 20.0;
    RoomSettings roomDefaults;
    // Peer connections for every participant (answers, subscriber offers, data forwarding).
    bool media = true;
    // Keeps every session, the requests each received and every upgrade's query, ended ones too, for
    // tests to look at (sessions(), waitForSession(), SignalSession::requests(), upgradeQueries()).
    // A server that runs on (the standalone one, a demo's) keeps only its live sessions.
    bool keepHistory = true;
};

class DevServer {
public:
    // Throws std::invalid_argument for an empty token secret.
    explicit DevServer(DevServerSettings settings);
    ~DevServer();
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    // Binds and starts accepting; throws boost::system::system_error when the address cannot be bound,
    // its text naming the address and port ("cannot listen on 127.0.0.1:7880: Address already in use").
    void start();
    // Closes the listener and every session at once, as a server that crashed would.
    void stop();
    // Ends as a production server does when it is stopped: accepts no more connections, tells every
    // participant that it is going (a leave with SERVER_SHUTDOWN that allows no reconnect), waits up
    // to `seconds` for their sockets to close, then stops.
    void shutDown(double seconds = 2.0);

    uint16_t port() const;
    // "ws://host:port" (or "wss://…").
    std::string url() const;

    const TokenIssuer& tokens() const { return tokens_; }
    RoomRegistry& rooms() { return *registry_; }
    // The media sessions by room and participant; null when media is off.
    std::shared_ptr<MediaRouter> media() const;
    void setHooks(std::shared_ptr<ServerHooks> hooks);

    // Room-wide changes a real server makes on its own, for tests. Each returns false when the room
    // (or participant, or track) is not there.
    // The participant's metadata changes: the others get a participant update.
    bool setParticipantMetadata(const std::string& room, const std::string& participantSid, const std::string& metadata);
    // The room's metadata changes: every participant gets a room update.
    bool setRoomMetadata(const std::string& room, const std::string& metadata);
    // The server unpublishes a participant's track: its forwarding ends, the others get a
    // participant update and the publisher a track_unpublished response.
    bool unpublishTrack(const std::string& room, const std::string& participantSid, const std::string& trackSid);
    // Speakers to every participant of the room: a speakers_changed response, and also the
    // data-channel form (a speaker packet on each subscriber's reliable channel) when asked.
    bool announceSpeakers(const std::string& room, const std::vector<pelorix::SpeakerInfo>& speakers,
                          bool viaDataChannel);
    // Connection qualities to every participant of the room.
    bool announceConnectionQuality(const std::string& room, const std::vector<ConnectionQualityInfo>& qualities);

    // Refuses every later upgrade for which `which` answers true (checked after the hooks) with this
    // HTTP status and plain-text body; an empty function refuses none. For reconnect tests:
    // `[](const UpgradeRequest& r) { ... reconnect=1 ... }`.
    void refuseUpgrades(std::function<bool(const UpgradeRequest&)> which, int status = 503,
                        std::string body = "refused");

    // Every upgrade's query as received, in arrival order (also refused ones); with keepHistory.
    std::vector<QueryItems> upgradeQueries() const;
    // The sessions accepted, in order: every one with keepHistory, else those not yet ended.
    std::vector<std::shared_ptr<SignalSession>> sessions() const;
    // The index-th session accepted since start (0-based), waiting up to `seconds` for it.
    std::shared_ptr<SignalSession> waitForSession(size_t index, double seconds) const;

    struct Impl;

private:
    DevServerSettings settings_;
    TokenIssuer tokens_;
    std::shared_ptr<RoomRegistry> registry_;
    std::shared_ptr<Impl> impl_;
};

// Splits a request target into its decoded path and its decoded query items, in order.
UpgradeRequest parseTarget(const std::string& target);

}  // namespace pelorix::devserver
