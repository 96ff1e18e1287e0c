#pragma once
// The publication of a track that a remote participant publishes. On top of the base it models the
// subscription (the user's wish, the server's permission, the attached media track) and the receive
// settings (enabled, dimensions, quality) sent to the server as UpdateTrackSettings; with adaptive
// stream on (room option, video only) a check every 0.3 s on the main queue derives the settings
// from the renderers that show the track.
//
// Threads and queues:
// - Properties and set(subscriptionAllowed)/resetTrackSettings()/updateFromInfo()/set(track) may be
//   called from any thread (the room calls them from the signalling, engine and main queues).
// - The adaptive-stream timer fires on the main queue; continuations of set(subscribed),
//   set(enabled) and the check's send run on queue() ("PelorixSDK.publication").

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "Pelorix/Publications/TrackPublication.h"
#include "Pelorix/Support/DispatchQueueTimer.h"
#include "platform/dispatch/ThreadAnnotations.h"

namespace pelorix::sdk {

enum class SubscriptionState { subscribed = 0, notAllowed = 1, unsubscribed = 2 };

class RemoteTrackPublication final : public TrackPublication {
    struct Passkey {};

public:
    static constexpr double adaptiveStreamInterval = 0.3;

    static std::shared_ptr<RemoteTrackPublication> make(const TrackInfo& info, const std::shared_ptr<Track>& track,
                                                        const std::shared_ptr<Participant>& participant);
    RemoteTrackPublication(Passkey, const TrackInfo& info, const std::shared_ptr<Participant>& participant);
    ~RemoteTrackPublication() override;

    bool subscriptionAllowed() const;
    bool enabled() const;
    bool muted() const override;
    bool subscribed() const override;
    SubscriptionState subscriptionState() const;
    std::optional<bool> preferSubscribed() const;
    bool metadataMuted() const { return metadataMuted_.load(); }
    TrackSettings trackSettings() const { return state().get(&State::trackSettings); }

    // Sends the user's wish as UpdateSubscription; fulfilled at once when it equals the last one sent.
    Promise<void> set(bool subscribed);
    // Sends the receive settings' enabled flag; only with adaptive stream off and while subscribed.
    Promise<void> setEnabled(bool enabled);

    // --- Inside the room client -----------------------------------------------------------------
    void updateFromInfo(const TrackInfo& info) override;
    std::shared_ptr<Track> set(const std::shared_ptr<Track>& track) override;
    using TrackPublication::set;
    void setSubscriptionAllowed(bool allowed);
    void setMetadataMuted(bool muted);
    // Puts the receive settings back to their starting values (after a quick reconnect): the next
    // adaptive-stream check sends the views' settings again.
    void resetTrackSettings();
    Promise<void> send(const TrackSettings& settings);
    bool isAdaptiveStreamEnabled() const;
    // The adaptive-stream check; run by the timer on the main queue.
    void onAdaptiveStreamTimer();

private:
    void raiseMutedEvents(bool muted);
    // The adaptive-stream timer, made on first use; main queue only.
    DispatchQueueTimer& asTimer();

    mutable platform::Mutex mutex_;  // guards preferSubscribed_
    std::optional<bool> preferSubscribed_ GUARDED_BY(mutex_);
    std::atomic<bool> metadataMuted_{false};
    // Driven from the main queue only (the check, and track attachment hops there); null until
    // asTimer() first makes it.
    std::shared_ptr<DispatchQueueTimer> asTimer_;
};

std::string_view toString(SubscriptionState state);

}  // namespace pelorix::sdk
