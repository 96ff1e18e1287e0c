#pragma once
// The publication of a track that this device publishes. Mute and unmute run the track's own mute
// chain (whose notification reaches the base's mute reaction: signal and events); suspend and
// resume mute a video track while the application is in the background and unmute, on return,
// only what they muted themselves.
//
// Threads: any thread may call these; mute/unmute steps run on the track's queue, `suspended` is
// written on queue() ("PelorixSDK.publication").

#include <atomic>
#include <memory>

#include "Pelorix/Publications/TrackPublication.h"

namespace pelorix::sdk {

class LocalTrackPublication final : public TrackPublication {
    struct Passkey {};

public:
    static std::shared_ptr<LocalTrackPublication> make(const TrackInfo& info, const std::shared_ptr<Track>& track,
                                                       const std::shared_ptr<Participant>& participant);
    LocalTrackPublication(Passkey, const TrackInfo& info, const std::shared_ptr<Participant>& participant);

    // Fails with InternalError.state "track is nil or not a LocalTrack" without a local track;
    // fulfilled at once when the track already is as asked.
    Promise<void> mute();
    Promise<void> unmute();
    // Mutes an unmuted track and remembers it; resume() unmutes only a track suspend() muted.
    Promise<void> suspend();
    Promise<void> resume();
    bool suspended() const { return suspended_.load(); }

    // The server pauses only what it forwards: the stream of a local publication is always active.
    StreamState streamState() const override { return StreamState::active; }

private:
    std::atomic<bool> suspended_{false};
};

}  // namespace pelorix::sdk
