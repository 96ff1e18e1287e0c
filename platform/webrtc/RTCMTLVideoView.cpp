/*
 * Pairs the base renderer view with one child Metal view that follows its bounds. The rotation
 * override lives twice: the raw number under a mutex for reading back, and the checked rotation
 * passed to the base class.
 */
#include "platform/webrtc/RTCMTLVideoView.h"

namespace platform::webrtc {

std::shared_ptr<RTCMTLVideoView> RTCMTLVideoView::create(platform::uikit::CGRect frame) {
    return std::make_shared<RTCMTLVideoView>(frame);
}

RTCMTLVideoView::RTCMTLVideoView(platform::uikit::CGRect frame)
    : RTCVideoRendererView(frame),
      metalView_(std::make_shared<platform::metalkit::MTKView>(platform::uikit::CGRect(0, 0, frame.size.width, frame.size.height))) {
    addSubview(metalView_);
}

std::optional<int> RTCMTLVideoView::rotationOverride() const {
    std::lock_guard lock(numberMutex_);
    return rotationOverrideNumber_;
}

void RTCMTLVideoView::setRotationOverride(std::optional<int> degrees) {
    {
        std::lock_guard lock(numberMutex_);
        rotationOverrideNumber_ = degrees;
    }
    std::optional<RTCVideoRotation> rotation;
    // With 45, the getter still returns 45 but the base class receives no override, as if none
    // were set.
    if (degrees && (*degrees == 0 || *degrees == 90 || *degrees == 180 || *degrees == 270)) {
        rotation = static_cast<RTCVideoRotation>(*degrees);
    }
    RTCVideoRendererView::setRotationOverride(rotation);
}

void RTCMTLVideoView::layoutSubviews() {
    metalView_->setFrame(bounds());
}

}  // namespace platform::webrtc
