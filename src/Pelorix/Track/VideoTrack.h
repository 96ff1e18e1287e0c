#pragma once
// Role of the video tracks: renderers. Call from the main thread.

#include <memory>

#include "Pelorix/Track/VideoRenderer.h"

namespace pelorix::sdk {

class VideoTrack {
public:
    virtual ~VideoTrack() = default;
    // Adds the renderer (held weakly) to the track and to its WebRTC video track, from which it
    // receives frames on the render thread; remove is the mirror.
    virtual void add(const std::shared_ptr<VideoRenderer>& videoRenderer) = 0;
    virtual void remove(const std::shared_ptr<VideoRenderer>& videoRenderer) = 0;
};

}  // namespace pelorix::sdk
