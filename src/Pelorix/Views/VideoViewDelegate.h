#pragma once
// Observer of a video view. Calls arrive on the view's notification queue ("pelorix.multicast"),
// in the order the view raised them.

#include "platform/uikit/CGGeometry.h"

namespace pelorix::sdk {

class VideoView;

class VideoViewDelegate {
public:
    virtual ~VideoViewDelegate() = default;
    // The view's laid-out size changed.
    virtual void videoViewDidUpdateSize(VideoView& videoView, platform::uikit::CGSize size) {}
    // Frames started or stopped arriving.
    virtual void videoViewDidUpdateIsRendering(VideoView& videoView, bool isRendering) {}
};

}  // namespace pelorix::sdk
