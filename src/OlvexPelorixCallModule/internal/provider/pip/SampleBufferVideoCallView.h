#pragma once
// A view backed by a sample-buffer display layer, for hosts that want to show picture-in-picture
// content in their own hierarchy. Views here own a plain layer, so the display layer is the view
// layer's one sublayer, made with the view. Main queue only, like every view.

#include <memory>

#include "platform/avkit/AVSampleBufferDisplayLayer.h"
#include "platform/uikit/NSCoder.h"
#include "platform/uikit/UIView.h"

namespace olvex::callmodule {

class SampleBufferVideoCallView : public platform::uikit::UIView {
public:
    explicit SampleBufferVideoCallView(platform::uikit::CGRect frame);
    // Nothing is archived in this layer: the view is made with an empty frame.
    static std::shared_ptr<SampleBufferVideoCallView> fromCoder(const platform::uikit::NSCoder& coder);

    const std::shared_ptr<platform::avkit::AVSampleBufferDisplayLayer>& sampleBufferDisplayLayer() const {
        return displayLayer_;
    }

private:
    std::shared_ptr<platform::avkit::AVSampleBufferDisplayLayer> displayLayer_;
};

}  // namespace olvex::callmodule
