// What code outside the library can call on a track, checked by the compiler: the reads, the state
// operations, the role forms (mute/unmute, add/remove renderer) and the observer calls. The setters
// the participants, publications, room and video views use, the mute chains, the renderer
// bookkeeping and the mutable observer set are reachable only through TrackInternals.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "Pelorix/Track/Local/LocalAudioTrack.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "Pelorix/Track/Remote/RemoteAudioTrack.h"
#include "Pelorix/Track/Remote/RemoteVideoTrack.h"
#include "Pelorix/Track/TrackInternals.h"

namespace pelorix::sdk {
namespace {

using platform::webrtc::RTCVideoFrame;

template <class T>
concept SetsSid = requires(T& t) {
    t.setSid(std::optional<std::string>("TR_1"));
};
template <class T>
concept SetsPublishOptions = requires(T& t) {
    t.setPublishOptions(std::optional<PublishOptions>());
};
template <class T>
concept SetsTransceiver = requires(T& t) {
    t.setTransceiver(nullptr);
};
template <class T>
concept SetsMuted = requires(T& t) {
    t.set(true, true, true);
};
template <class T>
concept SetsDimensions = requires(T& t) {
    t.set(std::optional<Dimensions>());
};
template <class T>
concept SetsVideoFrame = requires(T& t) {
    t.set(std::optional<RTCVideoFrame>());
};
template <class T>
concept SetsStats = requires(T& t, const TrackStats& stats) {
    t.set(stats);
};
template <class T>
concept RunsMuteChains = requires(T& t) {
    t._mute();
};
template <class T>
concept AddsRenderersDirectly = requires(T& t) {
    t._add(std::shared_ptr<VideoRenderer>());
};
template <class T>
concept HandsOutItsObserverSet = requires(T& t) {
    t.delegates();
};

template <class T>
constexpr bool anyInternalReachable() {
    return SetsSid<T> || SetsPublishOptions<T> || SetsTransceiver<T> || SetsMuted<T> || SetsDimensions<T> ||
           SetsVideoFrame<T> || SetsStats<T> || RunsMuteChains<T> || AddsRenderersDirectly<T> ||
           HandsOutItsObserverSet<T>;
}

template <class T>
concept ReadsAndOperates = requires(T& t, const T& c, std::shared_ptr<TrackDelegate> delegate) {
    c.sid();
    c.muted();
    c.stats();
    c.dimensions();
    c.videoFrame();
    c.trackState();
    c.publishState();
    c.publishOptionsValue();
    c.transceiver();
    c.sender();
    c.videoRenderers();
    t.start();
    t.stop();
    t.startBridged();
    t.add(delegate);
    t.remove(delegate);
};

static_assert(!anyInternalReachable<Track>());
static_assert(!anyInternalReachable<LocalAudioTrack>());
static_assert(!anyInternalReachable<LocalVideoTrack>());
static_assert(!anyInternalReachable<RemoteAudioTrack>());
static_assert(!anyInternalReachable<RemoteVideoTrack>());

static_assert(ReadsAndOperates<LocalAudioTrack> && ReadsAndOperates<LocalVideoTrack> &&
              ReadsAndOperates<RemoteAudioTrack> && ReadsAndOperates<RemoteVideoTrack>);
static_assert(requires(LocalVideoTrack & t, std::shared_ptr<VideoRenderer> r) {
    t.mute();
    t.unmute();
    t.add(r);
    t.remove(r);
});

// The control: the same expressions compile where the members are opened up, so the checks above
// fail on access alone.
struct Opened : LocalVideoTrack {
    using Track::_add;
    using Track::_mute;
    using Track::delegates;
    using Track::set;
    using Track::setPublishOptions;
    using Track::setSid;
    using Track::setTransceiver;
};
static_assert(SetsSid<Opened> && SetsPublishOptions<Opened> && SetsTransceiver<Opened> && SetsMuted<Opened> &&
              SetsDimensions<Opened> && SetsVideoFrame<Opened> && SetsStats<Opened> && RunsMuteChains<Opened> &&
              AddsRenderersDirectly<Opened> && HandsOutItsObserverSet<Opened>);

}  // namespace
}  // namespace pelorix::sdk
