#pragma once
// The library's own access to a track's plumbing: the sid, publish options and transceiver the
// participants give it, its synchronous setters, the mute chains, the renderer bookkeeping and its
// observer set. Host code never includes this header (it is not installed).

#include <memory>
#include <optional>
#include <string>

#include "Pelorix/Track/Track.h"

namespace pelorix::sdk {

struct TrackInternals {
    static void setSid(Track& t, std::optional<std::string> sid) { t.setSid(std::move(sid)); }
    static void setPublishOptions(Track& t, std::optional<PublishOptions> options) {
        t.setPublishOptions(std::move(options));
    }
    static void setTransceiver(Track& t, std::shared_ptr<platform::webrtc::RTCRtpTransceiver> transceiver) {
        t.setTransceiver(std::move(transceiver));
    }

    static void set(Track& t, bool muted, bool notify, bool shouldSendSignal) {
        t.set(muted, notify, shouldSendSignal);
    }
    static bool set(Track& t, const std::optional<Dimensions>& dimensions) { return t.set(dimensions); }
    static void set(Track& t, const std::optional<platform::webrtc::RTCVideoFrame>& videoFrame) { t.set(videoFrame); }
    static void set(Track& t, const TrackStats& stats) { t.set(stats); }

    // The queue the track's observers hear it on (its mute changes among them), in order.
    static const std::shared_ptr<platform::dispatch::DispatchQueue>& delegateQueue(Track& t) {
        return t.delegates().multicastQueue();
    }
    static Promise<void> _mute(Track& t) { return t._mute(); }
    static Promise<void> _unmute(Track& t) { return t._unmute(); }
    static bool mutedWanted(const Track& t) { return t.mutedWanted(); }
    static Promise<void> reassertMuted(Track& t) { return t.reassertMuted(); }

    static void _add(Track& t, const std::shared_ptr<VideoRenderer>& videoRenderer) { t._add(videoRenderer); }
    static void _remove(Track& t, const std::shared_ptr<VideoRenderer>& videoRenderer) { t._remove(videoRenderer); }

    static MulticastDelegate<TrackDelegate>& delegates(Track& t) { return t.delegates(); }
};

}  // namespace pelorix::sdk
