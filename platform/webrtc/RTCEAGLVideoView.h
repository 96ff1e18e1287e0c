#pragma once
// The OpenGL renderer view: draws each frame turned by the frame's own rotation.
// See RTCVideoRendererView for threads and drawing.

#include "platform/webrtc/RTCVideoRendererView.h"

namespace platform::webrtc {

class RTCEAGLVideoView : public RTCVideoRendererView {
public:
    using RTCVideoRendererView::RTCVideoRendererView;
};

}  // namespace platform::webrtc
