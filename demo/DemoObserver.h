#pragma once
// The demo's observer of one room: prints every connection-state change and every data packet
// with the time since the demo started, and lets the script wait (bounded) for what it expects.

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

class DemoObserver final : public sdk::RoomDelegate {
public:
    explicit DemoObserver(std::string name) : name_(std::move(name)) {}

    void roomDidUpdate(sdk::Room&, const sdk::ConnectionState& state, const sdk::ConnectionState& old) override;
    void roomParticipantDidReceiveData(sdk::Room&, const std::shared_ptr<sdk::RemoteParticipant>&,
                                       const std::string& data) override;
    void roomParticipantDidSubscribePublication(sdk::Room&, const std::shared_ptr<sdk::RemoteParticipant>&,
                                                const std::shared_ptr<sdk::RemoteTrackPublication>&,
                                                const std::shared_ptr<sdk::Track>& track) override;

    // The connection states seen so far, in order ("connecting", "connected", "disconnected(user)").
    std::vector<std::string> states() const;
    std::vector<std::string> received() const;

    // Wait until `done(states, received)` holds; false after `seconds`.
    bool waitFor(double seconds,
                 const std::function<bool(const std::vector<std::string>&, const std::vector<std::string>&)>& done);
    // Wait until `state` shows up among the states seen after the first `count` ones.
    bool waitForStateAfter(size_t count, const std::string& state, double seconds);
    bool waitForData(const std::string& payload, double seconds);
    // Wait for a subscribed remote track of the kind; null after `seconds`.
    std::shared_ptr<sdk::Track> waitForTrack(sdk::Track::Kind kind, double seconds);

private:
    std::string name_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> states_;
    std::vector<std::string> received_;
    std::vector<std::shared_ptr<sdk::Track>> tracks_;
};

}  // namespace pelorix::demo
