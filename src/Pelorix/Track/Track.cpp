/*
 * Holds what the audio and video tracks share: identity, state, delegates, renderers and the
 * start, mute and publish steps. Observable values sit in _state, while the publish options,
 * transceiver, renderer list and mute bookkeeping are guarded by mutex_. State changes are promise
 * chains on the track's serial queue that answer whether anything changed, and subclasses build on
 * that answer. Mute changes form one chain, muteChanges_, whose steps each follow the latest wish,
 * and a local stop() from outside waits for that chain.
 */
#include "Pelorix/Track/Track.h"

#include <utility>
#include <cstdint>
#include <typeinfo>

#include "Pelorix/Track/AudioTrack.h"
#include "Pelorix/Track/LocalTrack.h"
#include "Pelorix/Track/RemoteTrack.h"
#include "Pelorix/Track/VideoTrack.h"

namespace pelorix::sdk {

using platform::dispatch::DispatchQueue;
using platform::webrtc::RTCVideoFrame;
using platform::webrtc::RTCVideoTrack;

std::optional<Track::Kind> Track::kindFromRawValue(int raw) {
    // The range is checked first because the cast accepts any number: 2 converts, while 3 and -1
    // give nullopt.
    if (raw < 0 || raw > 2) return std::nullopt;
    return static_cast<Kind>(raw);
}
std::optional<Track::Source> Track::sourceFromRawValue(int raw) {
    if (raw < 0 || raw > 4) return std::nullopt;
    return static_cast<Source>(raw);
}
std::optional<Track::TrackState> Track::trackStateFromRawValue(int raw) {
    if (raw < 0 || raw > 1) return std::nullopt;
    return static_cast<TrackState>(raw);
}

std::string_view toString(Track::Kind kind) {
    switch (kind) {
        case Track::Kind::audio: return "audio";
        case Track::Kind::video: return "video";
        case Track::Kind::none: return "none";
    }
    return "none";
}
std::string_view toString(Track::Source source) {
    switch (source) {
        case Track::Source::unknown: return "unknown";
        case Track::Source::camera: return "camera";
        case Track::Source::microphone: return "microphone";
        case Track::Source::screenShareVideo: return "screenShareVideo";
        case Track::Source::screenShareAudio: return "screenShareAudio";
    }
    return "unknown";
}
std::string_view toString(Track::TrackState state) {
    return state == Track::TrackState::started ? "started" : "stopped";
}

Track::Track(std::string name, Kind kind, Source source, std::shared_ptr<platform::webrtc::RTCMediaStreamTrack> track)
    : _state(State{}),
      queue_(DispatchQueue::serial("PelorixSDK.track")),
      kind_(kind),
      source_(source),
      name_(std::move(name)),
      mediaTrack_(std::move(track)) {}

Track::~Track() {
    auto sid = _state.get(&State::sid);
    log("sid: " + sid.value_or("nil"));
}

// Without a sid the object's address stands in, so the id changes once a sid is set; don't keep it
// as a lasting key across that point. typeid(*this) names the derived class.
std::string Track::id() const {
    auto sid = this->sid();
    return bareTypeName(typeid(*this)) + "-" +
           (sid ? *sid : std::to_string(reinterpret_cast<uintptr_t>(static_cast<const void*>(this))));
}

std::string Track::description() const {
    return bareTypeName(typeid(*this)) + "(sid: " + sid().value_or("nil") + ", name: " + name_ +
           ", source: " + std::string(toString(source_)) + ")";
}

std::optional<std::string> Track::sid() const { return _state.get(&State::sid); }
bool Track::muted() const { return _state.get(&State::muted); }
std::optional<TrackStats> Track::stats() const { return _state.get(&State::stats); }
std::optional<Dimensions> Track::dimensions() const { return _state.get(&State::dimensions); }
std::optional<RTCVideoFrame> Track::videoFrame() const { return _state.get(&State::videoFrame); }
Track::TrackState Track::trackState() const { return _state.get(&State::trackState); }

void Track::setSid(std::optional<std::string> sid) {
    _state.mutate([&](State& s) { s.sid = std::move(sid); });
}

std::optional<PublishOptions> Track::publishOptionsValue() const {
    std::lock_guard lock(mutex_);
    return publishOptions_;
}
void Track::setPublishOptions(std::optional<PublishOptions> options) {
    std::lock_guard lock(mutex_);
    publishOptions_ = std::move(options);
}
std::shared_ptr<platform::webrtc::RTCRtpTransceiver> Track::transceiver() const {
    std::lock_guard lock(mutex_);
    return transceiver_;
}
void Track::setTransceiver(std::shared_ptr<platform::webrtc::RTCRtpTransceiver> transceiver) {
    std::lock_guard lock(mutex_);
    transceiver_ = std::move(transceiver);
}
std::shared_ptr<platform::webrtc::RTCRtpSender> Track::sender() const {
    // Takes a copy under the lock and asks it for the sender after the lock is released.
    auto t = transceiver();
    return t ? t->sender() : nullptr;
}

std::vector<std::shared_ptr<VideoRenderer>> Track::videoRenderers() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<VideoRenderer>> alive;
    // Expired entries are skipped but stay in the list; _add and _remove are what erase them.
    for (const auto& weak : videoRenderers_) {
        if (auto r = weak.lock()) alive.push_back(std::move(r));
    }
    return alive;
}

// The roles are separate base classes of the concrete tracks, so a cross cast finds them. Inside
// this class's constructor and destructor the derived part does not exist and all three answer
// false.
bool Track::isLocal() const { return dynamic_cast<const LocalTrack*>(this) != nullptr; }
bool Track::isRemote() const { return dynamic_cast<const RemoteTrack*>(this) != nullptr; }
bool Track::isVideo() const { return dynamic_cast<const VideoTrack*>(this) != nullptr; }

// The chains below hold the track strongly until they settle; they never wait on anything that
// the track owns, so the cycle ends with the chain.
Promise<bool> Track::setTrackState(TrackState target) {
    auto self = shared_from_this();
    // Starting from a fulfilled promise moves the body onto the track's queue. Check and write run
    // there as one step, so of two starts in a row the first answers true and the second false.
    return Promise<void>::fulfilled().then(queue_, [self, target] {
        if (self->_state.get(&State::trackState) == target) return false;
        self->_state.mutate([&](State& s) { s.trackState = target; });
        return true;
    });
}

Promise<bool> Track::start() {
    auto changed = setTrackState(TrackState::started);
    // A remote track also has its media track enabled on start. For a local track that is left to
    // the unmute step. didChange is carried through so that the answer concerns the track state,
    // not the enabled flag.
    if (!isRemote()) return changed;
    auto self = shared_from_this();
    return changed.then(queue_, [self](bool didChange) {
        return self->enable().then(self->queue_, [didChange](bool) { return didChange; });
    });
}

namespace {
// The track whose mute step is calling start() or stop() on this thread: those belong to the step.
thread_local const Track* trackInMuteStep = nullptr;

// Covers the synchronous part of the call made within a mute step. An override of stop() must
// therefore call Track::stop() directly, not from a later callback, for the mark to be seen.
struct MuteStepScope {
    explicit MuteStepScope(const Track& track) : previous(std::exchange(trackInMuteStep, &track)) {}
    ~MuteStepScope() { trackInMuteStep = previous; }
    const Track* previous;
};
}  // namespace

Promise<bool> Track::stop() {
    // A stop that belongs to a mute step must not wait: muteChanges_ includes that very step, so
    // each would wait for the other and neither would settle.
    if (isLocal() && trackInMuteStep != this) {
        Promise<void> pending;
        bool wait = false;
        {
            std::lock_guard lock(mutex_);
            wait = muteChanges_.isPending();
            // The promise is copied under the lock and awaited outside it, so the queued steps can
            // take mutex_ themselves.
            if (wait) pending = muteChanges_;
        }
        if (wait) {
            auto self = shared_from_this();
            // recover swallows a failed mute change, so the stop goes ahead anyway. setTrackState
            // is called directly instead of stop(), so mute changes queued later are not waited
            // for.
            return pending.recover(queue_, [](std::exception_ptr) {}).then(queue_, [self] {
                return self->setTrackState(TrackState::stopped);
            });
        }
    }
    auto changed = setTrackState(TrackState::stopped);
    if (!isRemote()) return changed;
    auto self = shared_from_this();
    return changed.then(queue_, [self](bool didChange) {
        return self->disable().then(self->queue_, [didChange](bool) { return didChange; });
    });
}

void Track::revertToStopped() {
    // Writes at once instead of queueing like setTrackState, so the state is back to stopped
    // before the failed start is reported to its caller.
    _state.mutate([](State& s) { s.trackState = TrackState::stopped; });
}

Promise<bool> Track::enable() {
    auto self = shared_from_this();
    return Promise<void>::fulfilled().then(queue_, [self] {
        // Answers false without touching the media track when it is already enabled; disable()
        // mirrors this.
        if (self->mediaTrack_->isEnabled()) return false;
        self->mediaTrack_->setIsEnabled(true);
        return true;
    });
}

Promise<bool> Track::disable() {
    auto self = shared_from_this();
    return Promise<void>::fulfilled().then(queue_, [self] {
        if (!self->mediaTrack_->isEnabled()) return false;
        self->mediaTrack_->setIsEnabled(false);
        return true;
    });
}

Promise<bool> Track::setPublishState(PublishState target) {
    if (!isLocal()) return Promise<bool>::fulfilled(false);
    auto self = shared_from_this();
    return Promise<void>::fulfilled().then(queue_, [self, target] {
        // The exchange returns the previous value, so publishing twice answers true and then
        // false. Subclasses rely on this to count a track once.
        return self->publishState_.exchange(target) != target;
    });
}

Promise<bool> Track::onPublish() { return setPublishState(PublishState::published); }
Promise<bool> Track::onUnpublish() { return setPublishState(PublishState::unpublished); }

Promise<void> Track::_mute() { return askMuted(true); }

Promise<void> Track::_unmute() { return askMuted(false); }

bool Track::mutedWanted() const {
    std::lock_guard lock(mutex_);
    // With no wish noted yet, the actual flag is the answer. muted() reads _state while mutex_ is
    // held, so code running inside a _state write must not take mutex_.
    return mutedWanted_.value_or(muted());
}

// Each ask notes what is wanted and queues one step after the changes already queued; the step
// brings the track to the latest wish when it runs. So a mute and an unmute asked back to back end
// as the last of them asked, whatever the timing, and two changes never run over each other.
Promise<void> Track::askMuted(bool muted) {
    if (!isLocal()) return Promise<void>::fulfilled();
    // One lock spans noting the wish, looking at the pending chain and extending it, so asks from
    // two threads are queued in the order in which their wishes were noted.
    std::lock_guard lock(mutex_);
    mutedWanted_ = muted;
    // The flag alone is not enough. On an unmuted track, mute() then unmute() finds muted() still
    // false, as asked, but the first step is pending and might already have read the wish to mute,
    // so a second step is queued.
    if (!muteChanges_.isPending() && this->muted() == muted) return Promise<void>::fulfilled();
    return queueMuteStep(false);
}

Promise<void> Track::reassertMuted() {
    if (!isLocal()) return Promise<void>::fulfilled();
    std::lock_guard lock(mutex_);
    // Queues a step even when nothing differs and leaves the wish untouched; the true makes the
    // step tell the observers the current state again.
    return queueMuteStep(true);
}

// The caller must hold mutex_, since muteChanges_ is replaced here. An earlier step's failure is
// swallowed before the new step is attached, so it does not block later changes; the returned
// promise carries the new step's own error.
Promise<void> Track::queueMuteStep(bool announce) {
    auto self = shared_from_this();
    muteChanges_ = muteChanges_.recover(queue_, [](std::exception_ptr) {}).then(queue_, [self, announce] {
        return self->followMuteWish(announce);
    });
    return muteChanges_;
}

Promise<void> Track::followMuteWish(bool announce) {
    bool wanted = false;
    {
        std::lock_guard lock(mutex_);
        // Read when the step runs, not when it was queued. If mute and unmute were both asked
        // before this point on an unmuted track, both steps find nothing to do.
        wanted = mutedWanted_.value_or(muted());
    }
    const bool same = muted() == wanted;
    if (same && !announce) return Promise<void>::fulfilled();
    auto self = shared_from_this();
    // Already as wished: the observers hear the state again, the flag stays as it is.
    auto settle = [self, same, wanted] {
        if (!same) {
            self->set(wanted, true, true);
            return;
        }
        self->delegates_.notify(
            [self, wanted](TrackDelegate& d) { d.trackDidUpdateMuted(*self, wanted, true); },
            [wanted] { return std::string("track.didUpdate muted: ") + (wanted ? "true" : "false"); });
    };
    // Muting silences the media track first, then stops, and sets the flag last. If stop() fails,
    // settle is skipped, so the flag does not change and observers are not told.
    if (wanted) {
        return disable()
            .then(queue_, [self](bool) {
                MuteStepScope step(*self);
                return self->stop();
            })
            .then(queue_, [settle](bool) { settle(); });
    }
    // Repeating the unmuted state tells the observers but does not start the track, unlike a real
    // unmute.
    if (same) return Promise<void>::fulfilled().then(queue_, settle);
    // The flag is cleared after start() has succeeded, so a capturer that fails to start leaves
    // the track muted and its error reaches the caller of unmute.
    return enable()
        .then(queue_, [self](bool) {
            MuteStepScope step(*self);
            return self->start();
        })
        .then(queue_, [settle](bool) { settle(); });
}

void Track::set(bool muted, bool notify, bool shouldSendSignal) {
    // A cheap read avoids an exclusive write when nothing changes. The test is repeated inside
    // mutate because another thread may have set the flag in between; that way one of two equal
    // calls notifies.
    if (_state.get(&State::muted) == muted) return;
    const bool changed = _state.mutate([&](State& s) {
        if (s.muted == muted) return false;
        s.muted = muted;
        return true;
    });
    if (!changed) return;
    // Drops the last frame, so a muted track no longer offers an old picture. The type is spelled
    // out to choose the frame overload of set, since an empty optional of dimensions would match
    // another.
    if (muted) set(std::optional<RTCVideoFrame>());
    if (!notify) return;
    auto self = shared_from_this();
    delegates_.notify([self, muted, shouldSendSignal](TrackDelegate& d) { d.trackDidUpdateMuted(*self, muted, shouldSendSignal); },
                      [muted] { return std::string("track.didUpdate muted: ") + (muted ? "true" : "false"); });
}

bool Track::set(const std::optional<Dimensions>& dimensions) {
    if (_state.get(&State::dimensions) == dimensions) return false;
    const bool changed = _state.mutate([&](State& s) {
        if (s.dimensions == dimensions) return false;
        s.dimensions = dimensions;
        return true;
    });
    if (!changed) return false;
    // Other tracks store the value and answer true but notify nobody, because the delegate call
    // takes a VideoTrack. The captured self keeps the object behind that reference alive.
    if (isVideo()) {
        auto self = shared_from_this();
        delegates_.notify(
            [self, dimensions](TrackDelegate& d) {
                if (auto* video = dynamic_cast<VideoTrack*>(self.get())) d.trackDidUpdateDimensions(*video, dimensions);
            },
            [dimensions] { return "track.didUpdate dimensions: " + (dimensions ? dimensions->description() : "nil"); });
    }
    return true;
}

namespace {
bool sameFrame(const std::optional<RTCVideoFrame>& a, const std::optional<RTCVideoFrame>& b) {
    // If either is empty, they are the same only when both are: two empty frames give true, one
    // empty and one set give false. This also keeps the dereferences below valid.
    if (!a || !b) return !a && !b;
    return a->buffer() == b->buffer() && a->timeStampNs() == b->timeStampNs() && a->rotation() == b->rotation();
}
}  // namespace

void Track::set(const std::optional<RTCVideoFrame>& videoFrame) {
    // Compares under a read so that a repeated frame costs no write. There is no second check in
    // the write: at worst an equal frame is stored again, and no delegate is told about frames
    // here.
    if (_state.read([&](const State& s) { return sameFrame(s.videoFrame, videoFrame); })) return;
    _state.mutate([&](State& s) { s.videoFrame = videoFrame; });
}

void Track::set(const TrackStats& stats) {
    // Comparison and store share one write, so equal statistics are announced once; the first ones
    // are stored because there is nothing to compare with.
    const bool changed = _state.mutate([&](State& s) {
        if (s.stats && *s.stats == stats) return false;
        s.stats = stats;
        return true;
    });
    if (!changed) return;
    auto self = shared_from_this();
    delegates_.notify([self, stats](TrackDelegate& d) { d.trackDidUpdateStats(*self, stats); });
}

void Track::_add(const std::shared_ptr<VideoRenderer>& videoRenderer) {
    auto video = std::dynamic_pointer_cast<RTCVideoTrack>(mediaTrack_);
    // Both are needed: the video role on this class and a media track that really is a WebRTC
    // video track. Otherwise the request is logged and dropped.
    if (!isVideo() || !video) {
        log("mediaTrack is not a RTCVideoTrack", LogLevel::error);
        return;
    }
    if (!videoRenderer) return;
    {
        std::lock_guard lock(mutex_);
        // Clears out expired entries and any earlier entry for this renderer, so adding it twice
        // leaves it listed once. The list holds weak pointers and does not keep renderers alive.
        std::erase_if(videoRenderers_, [&](const std::weak_ptr<VideoRenderer>& w) {
            auto r = w.lock();
            return !r || r == videoRenderer;
        });
        videoRenderers_.push_back(videoRenderer);
    }
    // Called after mutex_ is released, so WebRTC code does not run under the track's lock.
    video->add(videoRenderer);
}

void Track::_remove(const std::shared_ptr<VideoRenderer>& videoRenderer) {
    auto video = std::dynamic_pointer_cast<RTCVideoTrack>(mediaTrack_);
    if (!isVideo() || !video) {
        log("mediaTrack is not a RTCVideoTrack", LogLevel::error);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Expired entries are swept along with the requested one; a renderer that was not listed
        // is still passed on to the media track below.
        std::erase_if(videoRenderers_, [&](const std::weak_ptr<VideoRenderer>& w) {
            auto r = w.lock();
            return !r || r == videoRenderer;
        });
    }
    video->remove(videoRenderer);
}

}  // namespace pelorix::sdk
