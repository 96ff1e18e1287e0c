#pragma once
// The base of every media track: one WebRTC media stream track with a kind, a source, a name, the
// server's sid, a started/stopped state, a publish state, a muted flag, the last statistics sample,
// the size and last frame of rendered video, the renderers and the observers.
//
// Threads: the state fields live in a StateSync (reads synchronous from any thread). Every promise
// step runs on the track's serial queue "PelorixSDK.track". Observers are called on the track's
// notification queue. set(dimensions)/set(videoFrame) come from the render thread, renderers are
// added and removed on the main thread. Concrete classes: LocalAudioTrack, LocalVideoTrack,
// RemoteAudioTrack, RemoteVideoTrack; each adopts two of the roles LocalTrack/RemoteTrack and
// AudioTrack/VideoTrack, which the base tests for at run time.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Pelorix/Protocols/TrackDelegate.h"
#include "Pelorix/Support/Loggable.h"
#include "Pelorix/Support/MulticastDelegate.h"
#include "Pelorix/Support/PromiseHelpers.h"
#include "Pelorix/Support/StateSync.h"
#include "Pelorix/Track/VideoRenderer.h"
#include "Pelorix/Types/Dimensions.h"
#include "Pelorix/Types/Options/PublishOptions.h"
#include "Pelorix/Types/TrackStats.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/webrtc/RTCMediaStreamTrack.h"
#include "platform/webrtc/RTCRtpSender.h"
#include "platform/webrtc/RTCRtpTransceiver.h"
#include "platform/webrtc/RTCVideoFrame.h"

namespace pelorix::sdk {

class Track : public std::enable_shared_from_this<Track>,
              public Loggable,
              public MulticastDelegateProtocol<TrackDelegate> {
public:
    enum class Kind { audio = 0, video = 1, none = 2 };
    enum class Source { unknown = 0, camera = 1, microphone = 2, screenShareVideo = 3, screenShareAudio = 4 };
    enum class TrackState { stopped = 0, started = 1 };
    enum class PublishState { unpublished = 0, published = 1 };

    // Construction from a raw value; nothing for a value outside the cases.
    static std::optional<Kind> kindFromRawValue(int raw);
    static std::optional<Source> sourceFromRawValue(int raw);
    static std::optional<TrackState> trackStateFromRawValue(int raw);

    static constexpr std::string_view cameraName = "camera";
    static constexpr std::string_view microphoneName = "microphone";
    static constexpr std::string_view screenShareVideoName = "screen_share";
    static constexpr std::string_view screenShareAudioName = "screen_share_audio";

    struct State {
        std::optional<std::string> sid;
        std::optional<Dimensions> dimensions;
        std::optional<platform::webrtc::RTCVideoFrame> videoFrame;
        TrackState trackState = TrackState::stopped;
        bool muted = false;
        std::optional<TrackStats> stats;
    };

    ~Track() override;

    // "<ClassName>-<sid>", or "<ClassName>-<number>" while no sid is known.
    std::string id() const;
    // "<ClassName>(sid: <sid or nil>, name: <name>, source: <source>)"
    std::string description() const;

    Kind kind() const { return kind_; }
    Source source() const { return source_; }
    const std::string& name() const { return name_; }
    const std::shared_ptr<platform::webrtc::RTCMediaStreamTrack>& mediaTrack() const { return mediaTrack_; }
    const QueuePtr& queue() const { return queue_; }

    std::optional<std::string> sid() const;
    bool muted() const;
    std::optional<TrackStats> stats() const;
    std::optional<Dimensions> dimensions() const;
    std::optional<platform::webrtc::RTCVideoFrame> videoFrame() const;
    TrackState trackState() const;
    TrackState state() const { return trackState(); }
    PublishState publishState() const { return publishState_.load(); }

    // The options and the transceiver the local participant published the track with.
    std::optional<PublishOptions> publishOptionsValue() const;
    std::shared_ptr<platform::webrtc::RTCRtpTransceiver> transceiver() const;
    // The RTP sender of the transceiver; null without one.
    std::shared_ptr<platform::webrtc::RTCRtpSender> sender() const;

    // The live renderers added through add(videoRenderer).
    std::vector<std::shared_ptr<VideoRenderer>> videoRenderers() const;

    // State operations; each answers true only when it changed something. Steps run on queue().
    // A stop of a local track asked while mute changes are under way comes after them: an unmute
    // asked just before it (which starts the track) never starts it again once it has stopped.
    virtual Promise<bool> start();
    virtual Promise<bool> stop();
    Promise<bool> enable();
    Promise<bool> disable();
    virtual Promise<bool> onPublish();
    virtual Promise<bool> onUnpublish();
    // Awaitable forms: `co_await track->startAwaitable()` runs the promise form (the concrete
    // class's override) and resumes the caller on queue() with its result, or throws its error there.
    auto startAwaitable() { return start().resumeOn(queue_); }
    auto stopAwaitable() { return stop().resumeOn(queue_); }
    // The same promises, for host code.
    Promise<bool> startBridged() { return start(); }
    Promise<bool> stopBridged() { return stop(); }

    void add(const std::shared_ptr<TrackDelegate>& delegate) override { delegates_.add(delegate); }
    void remove(const std::shared_ptr<TrackDelegate>& delegate) override { delegates_.remove(delegate); }
    void removeAllDelegates() override { delegates_.removeAllDelegates(); }

protected:
    Track(std::string name, Kind kind, Source source, std::shared_ptr<platform::webrtc::RTCMediaStreamTrack> track);

    // --- Inside the room client -------------------------------------------------------------------
    // The participants, publications, the room and the video views reach these through
    // TrackInternals (Pelorix/Track/TrackInternals.h, not installed).
    friend struct TrackInternals;

    // Written by the local participant when it publishes.
    void setPublishOptions(std::optional<PublishOptions> options);
    void setTransceiver(std::shared_ptr<platform::webrtc::RTCRtpTransceiver> transceiver);
    // Written by the participant when a publication takes this track.
    void setSid(std::optional<std::string> sid);

    // Mute chains of local tracks (nothing happens on remote tracks); the LocalTrack forms
    // mute()/unmute() and the local publication run them. The last one asked wins: each change
    // runs once the one before it has ended and brings the track to the latest wish, so an unmute
    // asked while a mute runs ends unmuted. Fulfilled at once when the track is as asked and no
    // change is under way; else once this change's step has run (failing with its error).
    Promise<void> _mute();
    Promise<void> _unmute();
    // What the last mute or unmute asked (the muted flag when none was asked).
    bool mutedWanted() const EXCLUDES(mutex_);
    // After all changes asked so far: the track is brought to the last wish and its observers (a
    // publication made since) hear its state again and tell the server; a muted track's capture
    // stops again.
    Promise<void> reassertMuted() EXCLUDES(mutex_);

    // Synchronous setters: the muted flag (publications, remote participant, mute chains), the
    // rendered size and frame (video views, render thread), the statistics (the room).
    void set(bool muted, bool notify, bool shouldSendSignal);
    bool set(const std::optional<Dimensions>& dimensions);
    void set(const std::optional<platform::webrtc::RTCVideoFrame>& videoFrame);
    void set(const TrackStats& stats);

    // Renderer bookkeeping behind the VideoTrack forms add/remove(videoRenderer).
    void _add(const std::shared_ptr<VideoRenderer>& videoRenderer);
    void _remove(const std::shared_ptr<VideoRenderer>& videoRenderer);

    MulticastDelegate<TrackDelegate>& delegates() { return delegates_; }

    // Puts trackState back to stopped (used when a capture start fails).
    void revertToStopped();

    StateSync<State> _state;

private:
    bool isLocal() const;
    bool isRemote() const;
    bool isVideo() const;
    Promise<bool> setTrackState(TrackState target);
    Promise<bool> setPublishState(PublishState target);
    Promise<void> askMuted(bool muted) EXCLUDES(mutex_);
    Promise<void> queueMuteStep(bool announce) REQUIRES(mutex_);
    // On queue(): brings the track to the latest wish; with `announce`, it is told again.
    Promise<void> followMuteWish(bool announce) EXCLUDES(mutex_);

    MulticastDelegate<TrackDelegate> delegates_;
    QueuePtr queue_;
    std::atomic<PublishState> publishState_{PublishState::unpublished};
    const Kind kind_;
    const Source source_;
    const std::string name_;
    const std::shared_ptr<platform::webrtc::RTCMediaStreamTrack> mediaTrack_;

    mutable platform::Mutex mutex_;  // guards the fields below
    std::optional<PublishOptions> publishOptions_ GUARDED_BY(mutex_);
    std::shared_ptr<platform::webrtc::RTCRtpTransceiver> transceiver_ GUARDED_BY(mutex_);
    std::vector<std::weak_ptr<VideoRenderer>> videoRenderers_ GUARDED_BY(mutex_);
    // The last mute (true) or unmute asked, and the tail of the changes queued to follow it.
    std::optional<bool> mutedWanted_ GUARDED_BY(mutex_);
    Promise<void> muteChanges_ GUARDED_BY(mutex_) = Promise<void>::fulfilled();
};

std::string_view toString(Track::Kind kind);
std::string_view toString(Track::Source source);
std::string_view toString(Track::TrackState state);

}  // namespace pelorix::sdk
