#pragma once
// The library's own access to a publication's plumbing: its participant, its last server info, its
// state container and its queue. Host code never includes this header (it is not installed).

#include <memory>
#include <optional>

#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Publications/TrackPublication.h"

namespace pelorix::sdk {

struct PublicationInternals {
    static std::shared_ptr<Participant> participant(const TrackPublication& p) { return p.participant(); }
    static std::optional<TrackInfo> latestInfo(const TrackPublication& p) { return p.latestInfo(); }
    static StateSync<TrackPublication::State>& state(TrackPublication& p) { return p.state(); }
    static const StateSync<TrackPublication::State>& state(const TrackPublication& p) { return p.state(); }
    static const QueuePtr& queue(const TrackPublication& p) { return p.queue(); }
    static void markSuspended(LocalTrackPublication& p, bool suspended) { p.markSuspended(suspended); }
};

}  // namespace pelorix::sdk
