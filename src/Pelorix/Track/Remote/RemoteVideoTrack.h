/*
 * Exposes the base class's renderer handling publicly for received video.
 */
#pragma once
// Video of a remote participant: renderer forwarding only.

#include <memory>
#include <string>

#include "Pelorix/Track/RemoteTrack.h"
#include "Pelorix/Track/Track.h"
#include "Pelorix/Track/VideoTrack.h"

namespace pelorix::sdk {

class RemoteVideoTrack : public Track, public RemoteTrack, public VideoTrack {
public:
    RemoteVideoTrack(std::string name, Source source, std::shared_ptr<platform::webrtc::RTCMediaStreamTrack> track);

    // Declaring add and remove here hides the base class's functions of the same names, so the
    // using declarations below are needed to keep those callable.
    void add(const std::shared_ptr<VideoRenderer>& videoRenderer) override { _add(videoRenderer); }
    void remove(const std::shared_ptr<VideoRenderer>& videoRenderer) override { _remove(videoRenderer); }
    using Track::add;
    using Track::remove;
};

}  // namespace pelorix::sdk
