#pragma once
// The publication of a track that this device publishes. Mute and unmute run the track's own mute
// chain (whose notification reaches the base's mute reaction: signal and events); suspend and
// resume mute a video track while the application is in the background and unmute, on return,
// only what they muted themselves.
//
// A video publication keeps its sender in line with the capture size: each size report of the
// track's capturer (debounced 0.1 s) re-computes the sender's encodings for the new size, applies
// them and reports the resulting layers to the server (UpdateVideoLayers). Dynacast (the server's
// subscribed qualities) switches the sender's layers on and off. Both read and write the same
// sender parameters, so both run on queue(); the last subscribed qualities are applied again after
// every re-computation, so a size change never switches on a layer that nobody subscribes to.
//
// Threads: any thread may call these; mute/unmute steps run on the track's queue; mute, unmute,
// suspend and resume take effect in the order they are called, whatever the threads; `suspended`, the
// re-computation and dynacast run on queue() ("PelorixSDK.publication"). Capturer reports arrive on
// the capturer's notification queue and only schedule work.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Pelorix/Protocols/VideoCapturerDelegate.h"
#include "Pelorix/Protos/pelorix_rtc.pb.h"
#include "Pelorix/Publications/TrackPublication.h"
#include "platform/dispatch/DispatchWorkItem.h"
#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/webrtc/RTCRtpParameters.h"

namespace pelorix::sdk {

class LocalTrackPublication final : public TrackPublication, public VideoCapturerDelegate {
    struct Passkey {};

public:
    static std::shared_ptr<LocalTrackPublication> make(const TrackInfo& info, const std::shared_ptr<Track>& track,
                                                       const std::shared_ptr<Participant>& participant);
    LocalTrackPublication(Passkey, const TrackInfo& info, const std::shared_ptr<Participant>& participant);
    ~LocalTrackPublication() override;

    // Fails with InternalError.state "track is nil or not a LocalTrack" without a local track;
    // fulfilled at once when the track already is as asked.
    Promise<void> mute();
    Promise<void> unmute();
    // Mutes an unmuted track and remembers it; resume() unmutes only a track suspend() muted (and
    // that no mute or unmute asked since has taken over).
    Promise<void> suspend();
    Promise<void> resume();
    bool suspended() const { return suspended_.load(); }

    // A local track is always sent: active, whatever the state holds.
    StreamState streamState() const override { return StreamState::active; }

    // The base operation, then the capturer registration moves from the old video track's capturer
    // to the new one's (also when the track is the same).
    std::shared_ptr<Track> set(const std::shared_ptr<Track>& track) override;
    using TrackPublication::set;

    // VideoCapturerDelegate: schedules the debounced re-computation; both arguments are ignored.
    void capturerDidUpdateDimensions(VideoCapturer& capturer, const std::optional<Dimensions>& dimensions) override;

    // Dynacast, on queue(): remembers the qualities and switches the sender's matching layers on or
    // off (a single encoding follows the first entry). Nothing is sent to the server. Fulfilled on
    // queue() once applied (also when nothing was to be done).
    Promise<void> setSubscribedQualities(std::vector<SubscribedQuality> qualities);

    // Applies subscribed qualities to sender parameters as dynacast does; answers whether the
    // parameters must be written back. `log` receives the "setting layer ..." lines.
    static bool applySubscribedQualities(platform::webrtc::RTCRtpParameters& parameters,
                                         const std::vector<SubscribedQuality>& qualities,
                                         const std::function<void(const std::string&)>& log);

private:
    friend struct PublicationInternals;
    // The mark suspend() sets, for a track published again while it is suspended.
    void markSuspended(bool suspended);

    // On queue(): the sender's encodings for the capture size, the last subscribed qualities on top,
    // written back; then the layers go to the server.
    void recomputeSenderParameters();
    void shouldRecomputeSenderParameters();

    // Held over each mute, unmute, suspend and resume from its decision to the track's ask (see the
    // source); written under it, read without it by suspended().
    platform::Mutex muteMutex_;
    std::atomic<bool> suspended_{false};

    platform::Mutex debounceMutex_;  // guards the two below
    std::function<void()> debounce_ GUARDED_BY(debounceMutex_);  // made on the first capturer report
    std::weak_ptr<platform::dispatch::DispatchWorkItem> debounceWorkItem_ GUARDED_BY(debounceMutex_);

    // Only on queue(): the last dynacast update, applied again after each re-computation.
    std::optional<std::vector<SubscribedQuality>> lastSubscribedQualities_;
};

}  // namespace pelorix::sdk
