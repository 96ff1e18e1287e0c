#pragma once
// A Metal drawing surface as a view. There is no GPU here: the view draws nothing itself and only
// keeps the settings that callers make on it. Main queue only, like every view.

#include "platform/uikit/UIView.h"

namespace platform::metalkit {

class MTKView : public platform::uikit::UIView {
public:
    using UIView::UIView;

    int preferredFramesPerSecond() const { return preferredFramesPerSecond_; }
    void setPreferredFramesPerSecond(int fps) { preferredFramesPerSecond_ = fps; }

private:
    int preferredFramesPerSecond_ = 60;
};

}  // namespace platform::metalkit
