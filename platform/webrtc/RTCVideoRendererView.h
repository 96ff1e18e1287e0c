#pragma once
// Common base of the layer's renderer views (RTCEAGLVideoView, RTCMTLVideoView): a view that is
// also an RTCVideoRenderer and draws each frame into a real pixel image of its own size.
//
// Frames arrive on libwebrtc's render thread (renderFrame, setSize); the image, the last frame and
// the size and mode they are drawn for are guarded by one mutex, so the main queue can draw or read
// the image while frames arrive. Each frame is converted from I420 to BGRA with libyuv, turned by
// its rotation (or the view's rotation override), and placed by the view's content mode: scale to
// fill, aspect fit (letterboxed with transparent bands) or aspect fill (cropped); other modes lay
// out as aspect fit. Mirroring is not done here: the view's layer transform mirrors the image when
// the view is drawn, as on the platform. When the view's size or content mode changes, the last
// frame is drawn again for the new geometry.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/media/CVPixelBuffer.h"
#include "platform/uikit/UIImage.h"
#include "platform/uikit/UIView.h"
#include "platform/webrtc/RTCVideoRenderer.h"

namespace platform::webrtc {

class RTCVideoRendererView : public platform::uikit::UIView, public RTCVideoRenderer {
public:
    explicit RTCVideoRendererView(platform::uikit::CGRect frame = platform::uikit::CGRect::zero());
    ~RTCVideoRendererView() override;

    // Render thread.
    void setSize(RTCSize size) override;
    void renderFrame(const std::optional<RTCVideoFrame>& frame) override;

    // Main queue: draws the current image over the bounds.
    void draw(platform::uikit::CGRect rect) override;

    // Any thread. A copy of the current image (none before the first frame drawn at a non-empty
    // size, or after a call without a frame), the last size given to setSize(), and the number of
    // frames drawn so far.
    std::shared_ptr<platform::uikit::UIImage> currentImage() const;
    RTCSize lastReportedSize() const;
    uint64_t framesDrawn() const;

protected:
    void geometryDidChange() override;
    // The rotation used instead of each frame's own; none by default.
    void setRotationOverride(std::optional<RTCVideoRotation> rotation);
    std::optional<RTCVideoRotation> rotationOverrideLocked() const { return rotationOverride_; }

private:
    struct Plane {
        std::vector<uint8_t> bytes;
        int stride = 0;
    };
    struct I420Scratch {
        int width = 0, height = 0;
        Plane y, u, v;
        void resize(int w, int h);
    };

    void drawLocked();  // mutex_ held

    mutable std::mutex mutex_;
    std::optional<RTCVideoFrame> lastFrame_;
    int targetWidth_ = 0;
    int targetHeight_ = 0;
    platform::uikit::UIViewContentMode mode_ = platform::uikit::UIViewContentMode::scaleToFill;
    std::optional<RTCVideoRotation> rotationOverride_;
    std::shared_ptr<platform::media::CVPixelBuffer> image_;
    I420Scratch rotated_;
    I420Scratch scaled_;
    RTCSize reportedSize_;
    uint64_t framesDrawn_ = 0;
};

}  // namespace platform::webrtc
