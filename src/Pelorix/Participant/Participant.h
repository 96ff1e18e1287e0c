#pragma once
// The participant base as the room sees it: what the room's clean-up, its connect log line and its
// sync-state answers call on a participant. The participant classes fill these in; the room holds
// participants only through these interfaces, so adding them changes neither the room nor the engine.

#include <map>
#include <memory>
#include <string>

#include "Pelorix/Support/PromiseHelpers.h"

namespace pelorix::sdk {

class TrackPublication;

class Participant {
public:
    virtual ~Participant() = default;

    virtual std::string sid() const = 0;
    // The participant's publications by track sid.
    virtual std::map<std::string, std::shared_ptr<TrackPublication>> tracks() const = 0;
    // Unpublishes every track (with events when `notify`) and resets the participant.
    virtual Promise<void> cleanUp(bool notify) = 0;
    virtual std::string description() const = 0;
};

}  // namespace pelorix::sdk
