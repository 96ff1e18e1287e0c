#pragma once
// The view controller a video-call app may give the picture-in-picture window for its own content.
// Headless: it keeps the preferred content size it is given. Main queue only.

#include "platform/uikit/CGGeometry.h"

namespace platform::avkit {

class AVPictureInPictureVideoCallViewController {
public:
    platform::uikit::CGSize preferredContentSize() const { return preferredContentSize_; }
    void setPreferredContentSize(platform::uikit::CGSize size) { preferredContentSize_ = size; }

private:
    platform::uikit::CGSize preferredContentSize_;
};

}  // namespace platform::avkit
