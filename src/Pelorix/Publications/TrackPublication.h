#pragma once
// One track that one participant publishes: what the server says about it (TrackInfo), the media
// Track while one is attached, and the events that follow the track's mute changes and the server's
// stream-state updates. Base of LocalTrackPublication and RemoteTrackPublication; made through their
// make() functions, which run the creation steps once the object is in its shared_ptr.
//
// Threads and queues:
// - Properties read the state container synchronously; any thread may call them.
// - trackDidUpdateMuted() arrives on the track's notification queue; its signal continuation and
//   its events run on queue() ("PelorixSDK.publication").
// - Events go to the participant's observers and the room's observers on their notification queues.
//
// Life: the participant holds its publications strongly, each publication holds its participant
// weakly and its track strongly; the track holds the publication (its observer) weakly.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Pelorix/Protocols/TrackDelegate.h"
#include "Pelorix/Protos/pelorix_models.pb.h"
#include "Pelorix/Support/Loggable.h"
#include "Pelorix/Support/PromiseHelpers.h"
#include "Pelorix/Support/StateSync.h"
#include "Pelorix/Track/Track.h"
#include "Pelorix/Types/Dimensions.h"
#include "Pelorix/Types/StreamState.h"
#include "Pelorix/Types/TrackSettings.h"
#include "platform/dispatch/ThreadAnnotations.h"

namespace pelorix::sdk {

class Participant;

class TrackPublication : public Loggable, public TrackDelegate, public std::enable_shared_from_this<TrackPublication> {
public:
    struct State {
        std::shared_ptr<Track> track;
        std::string name;
        std::string mimeType;
        bool simulcasted = false;
        std::optional<Dimensions> dimensions;
        bool subscriptionAllowed = true;
        StreamState streamState = StreamState::paused;
        TrackSettings trackSettings;
    };

    ~TrackPublication() override;

    // Wire mappings: a value the schema does not name gives Kind::none / Source::unknown.
    static Track::Kind kindFromWire(int type);
    static Track::Source sourceFromWire(int source);

    // --- Public properties ----------------------------------------------------------------------
    const std::string& sid() const { return sid_; }
    Track::Kind kind() const { return kind_; }
    Track::Source source() const { return source_; }
    std::string name() const;
    std::shared_ptr<Track> track() const;
    virtual bool muted() const;
    virtual StreamState streamState() const;
    std::optional<Dimensions> dimensions() const;
    bool simulcasted() const;
    std::string mimeType() const;
    virtual bool subscribed() const;
    // "<ClassName>(sid: <sid>, kind: <kind>, source: <source>)"
    std::string description() const;
    // Equal when `other` is of this object's class (or derived from it) and has the same sid.
    bool isEqual(const TrackPublication* other) const;
    size_t hash() const { return std::hash<std::string>{}(sid_); }

    // --- Inside the room client -----------------------------------------------------------------
    // Applies a newer server description (name, MIME type, simulcast flag, dimensions of a video
    // track) and keeps it as latestInfo. Raises nothing.
    virtual void updateFromInfo(const TrackInfo& info);
    // Attaches, replaces or detaches the media track; answers the track held before.
    virtual std::shared_ptr<Track> set(const std::shared_ptr<Track>& track);

    // TrackDelegate: the attached track's mute flag changed. Sends the mute signal when asked to,
    // then raises the mute events (also when the signal failed: the track did change). A signal
    // that could not be sent leaves muteSignalPending() set until a later signal gets through.
    void trackDidUpdateMuted(Track& track, bool muted, bool shouldSendSignal) override;

    // The server has not heard the attached track's current mute state: its last mute signal failed.
    bool muteSignalPending() const { return muteSignalPending_.load(); }
    // Sends the attached track's mute state again while a signal is pending (each time the engine
    // becomes connected); fulfilled at once when none is.
    Promise<void> resendMuteSignal();
    // The signalling connection was lost: a mute signal written to it may never have reached the
    // server, so one sent on it counts as pending until a later signal gets through.
    void muteSignalsMayBeLost();

protected:
    // The room, the participants and the declarative wrappers reach these through
    // PublicationInternals (Pelorix/Publications/PublicationInternals.h, not installed).
    friend struct PublicationInternals;

    std::shared_ptr<Participant> participant() const { return participant_.lock(); }
    std::optional<TrackInfo> latestInfo() const;
    StateSync<State>& state() { return state_; }
    const StateSync<State>& state() const { return state_; }
    // Made on first use: most of a large room's participants and publications never run a continuation.
    const QueuePtr& queue() const;

    TrackPublication(const TrackInfo& info, const std::shared_ptr<Participant>& participant);
    // The creation steps that need virtual dispatch and the shared_ptr: attach the track, apply the
    // info, install the stream-state observer.
    void finishCreation(const TrackInfo& info, const std::shared_ptr<Track>& track);

private:
    void onStateMutate(const State& newState, const State& oldState);
    // Sends the mute signal; keeps muteSignalPending() in line with the latest signal's result.
    Promise<void> sendMuteSignal(bool muted);

    mutable std::once_flag queueOnce_;
    mutable QueuePtr queue_;  // set once, under queueOnce_
    const std::string sid_;
    const Track::Kind kind_;
    const Track::Source source_;
    const std::weak_ptr<Participant> participant_;
    mutable platform::Mutex infoMutex_;
    std::optional<TrackInfo> latestInfo_ GUARDED_BY(infoMutex_);
    StateSync<State> state_;
    std::atomic<bool> muteSignalPending_{false};
    std::atomic<uint64_t> muteSignals_{0};  // numbers the signals; only the latest one's result counts
    std::atomic<uint64_t> signalsBeforeLoss_{0};  // muteSignals_ when the connection was last lost
};

}  // namespace pelorix::sdk
