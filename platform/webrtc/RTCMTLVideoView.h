#pragma once
// The Metal renderer view: like the OpenGL one, with a rotation override that, when set, turns
// every frame by that rotation instead of its own. It carries a MetalKit view as its one subview
// (covering its bounds), as the platform's does. See RTCVideoRendererView for threads and drawing.

#include <memory>
#include <mutex>
#include <optional>

#include "platform/metalkit/MTKView.h"
#include "platform/webrtc/RTCVideoRendererView.h"

namespace platform::webrtc {

class RTCMTLVideoView : public RTCVideoRendererView {
public:
    static std::shared_ptr<RTCMTLVideoView> create(platform::uikit::CGRect frame = platform::uikit::CGRect::zero());
    explicit RTCMTLVideoView(platform::uikit::CGRect frame = platform::uikit::CGRect::zero());

    // Degrees (0, 90, 180, 270) as a number object, or none. Other values are ignored: the frame's
    // own rotation applies. Any thread.
    std::optional<int> rotationOverride() const;
    void setRotationOverride(std::optional<int> degrees);

    void layoutSubviews() override;

private:
    std::shared_ptr<platform::metalkit::MTKView> metalView_;
    mutable std::mutex numberMutex_;
    std::optional<int> rotationOverrideNumber_;
};

}  // namespace platform::webrtc
