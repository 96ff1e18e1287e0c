#pragma once
// A WebRTC video renderer that also tells the adaptive-stream logic whether it wants video now and
// at which size. Video views and the picture-in-picture renderer adopt it; tracks hold renderers
// weakly. renderFrame/setSize arrive on libwebrtc's render thread; the two adaptive-stream answers
// are read on the main queue.

#include "platform/webrtc/RTCVideoRenderer.h"

namespace pelorix::sdk {

class VideoRenderer : public platform::webrtc::RTCVideoRenderer {
public:
    // Whether this renderer wants the video now.
    virtual bool adaptiveStreamIsEnabled() const = 0;
    // The size the renderer shows the video at; zero while it has no size.
    virtual platform::webrtc::RTCSize adaptiveStreamSize() const = 0;
};

}  // namespace pelorix::sdk
