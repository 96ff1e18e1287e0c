/*
 * Creates a view whose own layer holds one sample-buffer display layer as a sublayer; decoding
 * from an archive takes the same path with a zero frame.
 */
#include "OlvexPelorixCallModule/internal/provider/pip/SampleBufferVideoCallView.h"

namespace olvex::callmodule {

SampleBufferVideoCallView::SampleBufferVideoCallView(platform::uikit::CGRect frame)
    : UIView(frame), displayLayer_(std::make_shared<platform::avkit::AVSampleBufferDisplayLayer>()) {
    layer().addSublayer(displayLayer_);
}

std::shared_ptr<SampleBufferVideoCallView> SampleBufferVideoCallView::fromCoder(const platform::uikit::NSCoder&) {
    return std::make_shared<SampleBufferVideoCallView>(platform::uikit::CGRect::zero());
}

}  // namespace olvex::callmodule
