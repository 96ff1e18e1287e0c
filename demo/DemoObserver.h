#pragma once
// The demo's observer of one room: prints every connection-state change, every data packet, the
// remote participants coming and going and the tracks subscribed and unsubscribed, with the time
// since the demo started, and lets the script wait (bounded) for what it expects. Room events
// arrive on the room's notification queue; every other method may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Pelorix/Protocols/RoomDelegate.h"
#include "Pelorix/Track/Track.h"

namespace pelorix::demo {

// One line on standard output, prefixed with the seconds since start; safe from any thread.
void say(const std::string& who, const std::string& text);
// Whether a line of say() found standard output closed (its reader gone, as after `| head`).
bool outputClosed();

// One subscribed remote track and whose it is.
struct Subscription {
    std::string participant;  // identity
    std::string publicationSid;
    std::shared_ptr<sdk::Track> track;
};

class DemoObserver final : public sdk::RoomDelegate {
public:
    explicit DemoObserver(std::string name) : name_(std::move(name)) {}

    void roomDidUpdate(sdk::Room&, const sdk::ConnectionState& state, const sdk::ConnectionState& old) override;
    void roomParticipantDidReceiveData(sdk::Room&, const std::shared_ptr<sdk::RemoteParticipant>&,
                                       const std::string& data) override;
    void roomParticipantDidSubscribePublication(sdk::Room&, const std::shared_ptr<sdk::RemoteParticipant>&,
                                                const std::shared_ptr<sdk::RemoteTrackPublication>&,
                                                const std::shared_ptr<sdk::Track>& track) override;
    void roomParticipantDidUnsubscribePublication(sdk::Room&, const std::shared_ptr<sdk::RemoteParticipant>&,
                                                  const std::shared_ptr<sdk::RemoteTrackPublication>&,
                                                  const std::shared_ptr<sdk::Track>& track) override;
    void roomParticipantDidJoin(sdk::Room&, const std::shared_ptr<sdk::RemoteParticipant>&) override;
    void roomParticipantDidLeave(sdk::Room&, const std::shared_ptr<sdk::RemoteParticipant>&) override;

    // The connection states seen so far, in order ("connecting", "connected", "disconnected(user)").
    std::vector<std::string> states() const;
    std::vector<std::string> received() const;
    // The remote tracks subscribed now, in the order they arrived.
    std::vector<Subscription> subscriptions() const;

    // Wakes every waiter so it checks its condition again (for conditions outside the observer).
    void wake();

    // Wait until `done(states, received)` holds; false after `seconds`.
    bool waitFor(double seconds,
                 const std::function<bool(const std::vector<std::string>&, const std::vector<std::string>&)>& done);
    // Wait until `state` shows up among the states seen after the first `count` ones.
    bool waitForStateAfter(size_t count, const std::string& state, double seconds);
    // Wait until the last state seen is `state`.
    bool waitForLastState(const std::string& state, double seconds);
    bool waitForData(const std::string& payload, double seconds);
    // Wait for a subscribed remote track of the kind; null after `seconds`.
    std::shared_ptr<sdk::Track> waitForTrack(sdk::Track::Kind kind, double seconds);

private:
    std::string name_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> states_;
    std::vector<std::string> received_;
    std::vector<std::shared_ptr<sdk::Track>> tracks_;  // every track ever subscribed
    std::vector<Subscription> subscriptions_;
};

}  // namespace pelorix::demo
