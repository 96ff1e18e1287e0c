#pragma once
// What tests can do to make the development server misbehave. Every callback has a default that
// keeps the server's normal behaviour. Callbacks run on the server's I/O thread: keep them short
// and never block in them.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Pelorix/Protos/pelorix_rtc.pb.h"

namespace pelorix::devserver {

class SignalSession;

using QueryItems = std::vector<std::pair<std::string, std::string>>;

// Points in a participant's session where tests can step in (onPhase), e.g. to send a message the
// client must hold back until it is connected.
enum class SessionPhase {
    joined,                 // the join response has just been sent; the media side has not started
    beforeSubscriberOffer,  // a subscriber offer is about to be sent (each one)
    afterSubscriberOffer,   // a subscriber offer has just been sent (each one)
    trackPublished,         // a track_published response has just been sent
    publisherIceRestart,    // a publisher offer with new ICE credentials arrived; not answered yet
};

struct UpgradeRequest {
    std::string path;   // percent-decoded path, without the query
    QueryItems query;   // in the order the client sent them, decoded
};

struct UpgradeDecision {
    double delaySeconds = 0;             // answer the upgrade only after this long (real time)
    std::optional<int> refuseStatus;     // refuse with this HTTP status and `refuseBody`
    std::string refuseBody;
    // Set: the join (or resume) is admitted, and then the WebSocket handshake waits until the
    // function handed to this one is called (from any thread; once is enough): a server slow to
    // finish an upgrade it has taken. The function holds the connection until it is called.
    std::function<void(std::function<void()> proceed)> holdHandshake;
};

class ServerHooks {
public:
    virtual ~ServerHooks() = default;
    // Before the token is checked; may delay or refuse the upgrade.
    virtual UpgradeDecision onUpgrade(const UpgradeRequest&) { return {}; }
    // A session was accepted; return false to send no join response (the test sends its own).
    virtual bool onSessionStarted(const std::shared_ptr<SignalSession>&) { return true; }
    // Every request the session receives (also while silent); return true when the hook handled it
    // and the server must not answer it (e.g. swallow an add_track or a ping).
    virtual bool onRequest(const std::shared_ptr<SignalSession>&, const SignalRequest&) { return false; }
    virtual void onSessionEnded(const std::shared_ptr<SignalSession>&) {}
    // The session reached `phase`. Runs on the server's I/O thread (joined, trackPublished) or on the
    // participant's media queue (the subscriber-offer phases, publisherIceRestart); a response sent
    // from here goes out before whatever follows the phase.
    virtual void onPhase(const std::shared_ptr<SignalSession>&, SessionPhase) {}
};

}  // namespace pelorix::devserver
