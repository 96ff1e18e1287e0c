/*
 * Draws video frames into a BGRA image of the view's size and hands that image to the view's
 * drawing and to snapshots. A new frame, a geometry change or a new rotation override stores its
 * input under the mutex and then runs drawLocked, which rebuilds the image from the last frame.
 * There the frame is brought to I420, rotated, cropped, scaled if needed and converted to BGRA, in
 * that order. The scratch planes are members reused between draws, so they too may be touched only
 * with the mutex held.
 */
#include "platform/webrtc/RTCVideoRendererView.h"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/rotate.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <cmath>

#include "platform/uikit/CGContext.h"

namespace platform::webrtc {

using platform::media::CVPixelBuffer;
using platform::uikit::CGRect;
using platform::uikit::UIViewContentMode;

namespace {

// In whole pixels. For a content rectangle x or y may be negative, when aspect fill reaches past
// the target.
struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// Clears the lowest bit: 79 becomes 78, and 78 stays.
int roundEvenDown(int v) { return v & ~1; }

// Where a picture of size (pw, ph) goes in a target of (tw, th) under the content mode; may reach
// beyond the target (aspect fill).
Rect contentRect(UIViewContentMode mode, int pw, int ph, int tw, int th) {
    if (mode == UIViewContentMode::scaleToFill) return {0, 0, tw, th};
    double sx = double(tw) / pw, sy = double(th) / ph;
    // A 640x480 picture in a 320x320 target has sx 0.5 and sy 0.667. Fit takes 0.5, giving 320x240
    // at (0, 40); fill takes 0.667, giving 427x320 at (-53, 0).
    double s = mode == UIViewContentMode::scaleAspectFill ? std::max(sx, sy) : std::min(sx, sy);
    // At least one pixel, because a very narrow picture could round to 0 and drawLocked divides by
    // this size.
    int w = std::max(1, static_cast<int>(std::lround(pw * s)));
    int h = std::max(1, static_cast<int>(std::lround(ph * s)));
    return {(tw - w) / 2, (th - h) / 2, w, h};
}

libyuv::RotationMode toLibyuv(RTCVideoRotation r) {
    switch (r) {
        case RTCVideoRotation::rotation90: return libyuv::kRotate90;
        case RTCVideoRotation::rotation180: return libyuv::kRotate180;
        case RTCVideoRotation::rotation270: return libyuv::kRotate270;
        default: return libyuv::kRotate0;
    }
}

}  // namespace

// Rows are packed without padding, and chroma sizes round up so an odd last column or row keeps
// its samples: 5x3 needs 15 luma bytes and 3x2 for each chroma plane. Old contents are not
// cleared, so callers must overwrite the planes.
void RTCVideoRendererView::I420Scratch::resize(int w, int h) {
    if (w == width && h == height) return;
    width = w, height = h;
    int cw = (w + 1) / 2, ch = (h + 1) / 2;
    y.stride = w, u.stride = cw, v.stride = cw;
    y.bytes.resize(static_cast<size_t>(w) * h);
    u.bytes.resize(static_cast<size_t>(cw) * ch);
    v.bytes.resize(static_cast<size_t>(cw) * ch);
}

RTCVideoRendererView::RTCVideoRendererView(CGRect frame) : UIView(frame) {
    targetWidth_ = static_cast<int>(std::lround(frame.size.width));
    targetHeight_ = static_cast<int>(std::lround(frame.size.height));
    mode_ = contentMode();
}

RTCVideoRendererView::~RTCVideoRendererView() = default;

void RTCVideoRendererView::setSize(RTCSize size) {
    std::lock_guard lock(mutex_);
    // Only kept for lastReportedSize(); drawing takes its dimensions from the frame's buffer.
    reportedSize_ = size;
}

void RTCVideoRendererView::renderFrame(const std::optional<RTCVideoFrame>& frame) {
    std::lock_guard lock(mutex_);
    // Kept after drawing, so a later change of geometry or rotation can redraw it without waiting
    // for another frame.
    lastFrame_ = frame;
    drawLocked();
}

void RTCVideoRendererView::geometryDidChange() {
    std::lock_guard lock(mutex_);
    int w = static_cast<int>(std::lround(bounds().width()));
    int h = static_cast<int>(std::lround(bounds().height()));
    UIViewContentMode mode = contentMode();
    // Skips the full conversion when nothing that affects the layout has changed.
    if (w == targetWidth_ && h == targetHeight_ && mode == mode_) return;
    targetWidth_ = w, targetHeight_ = h, mode_ = mode;
    drawLocked();
}

void RTCVideoRendererView::setRotationOverride(std::optional<RTCVideoRotation> rotation) {
    // Takes the mutex itself, which is not recursive, so a caller must not already hold it.
    std::lock_guard lock(mutex_);
    if (rotationOverride_ == rotation) return;
    rotationOverride_ = rotation;
    drawLocked();
}

void RTCVideoRendererView::drawLocked() {
    if (!lastFrame_ || !lastFrame_->buffer() || targetWidth_ <= 0 || targetHeight_ <= 0) {
        // Only a missing frame drops the image. A frame without a buffer, or an empty target,
        // leaves the previous image in place.
        if (!lastFrame_) image_.reset();
        return;
    }
    const RTCVideoFrame& frame = *lastFrame_;
    // A buffer that is already I420 is used directly; others are converted.
    auto i420 = std::dynamic_pointer_cast<RTCI420Buffer>(frame.buffer());
    if (!i420) i420 = frame.buffer()->toI420();
    if (!i420 || i420->width() <= 0 || i420->height() <= 0) return;

    const RTCVideoRotation rotation = rotationOverride_.value_or(frame.rotation());
    const bool quarter = rotation == RTCVideoRotation::rotation90 || rotation == RTCVideoRotation::rotation270;
    // Size after rotation: a quarter turn makes 640x480 into 480x640. The layout and crop below
    // work in these turned coordinates.
    const int pw = quarter ? i420->height() : i420->width();
    const int ph = quarter ? i420->width() : i420->height();
    const int tw = targetWidth_, th = targetHeight_;

    // The image is replaced, never written while someone else may hold a copy of it.
    if (!image_ || image_->width() != tw || image_->height() != th || image_.use_count() > 1) {
        image_ = CVPixelBuffer::create(tw, th, platform::media::kCVPixelFormatType_32BGRA);
        if (!image_) return;
    }
    const int imageStride = static_cast<int>(image_->bytesPerRow());

    const Rect content = contentRect(mode_, pw, ph, tw, th);
    Rect visible;
    visible.x = std::max(0, content.x), visible.y = std::max(0, content.y);
    visible.w = std::min(tw, content.x + content.w) - visible.x;
    visible.h = std::min(th, content.y + content.h) - visible.y;
    if (visible.w <= 0 || visible.h <= 0) return;
    // Clears to transparent only when bands remain, since a reused image still holds the previous
    // frame there. A picture covering the whole target overwrites every pixel anyway.
    if (visible.w != tw || visible.h != th) libyuv::ARGBRect(image_->baseAddress(), imageStride, 0, 0, tw, th, 0);

    // Source planes, turned first when the frame is rotated.
    const uint8_t *sy = i420->dataY(), *su = i420->dataU(), *sv = i420->dataV();
    int strideY = i420->strideY(), strideU = i420->strideU(), strideV = i420->strideV();
    if (rotation != RTCVideoRotation::rotation0) {
        rotated_.resize(pw, ph);
        // Takes the size before rotation, while the destination was sized with the turned pw and
        // ph.
        libyuv::I420Rotate(sy, strideY, su, strideU, sv, strideV, rotated_.y.bytes.data(), rotated_.y.stride,
                           rotated_.u.bytes.data(), rotated_.u.stride, rotated_.v.bytes.data(), rotated_.v.stride,
                           i420->width(), i420->height(), toLibyuv(rotation));
        sy = rotated_.y.bytes.data(), su = rotated_.u.bytes.data(), sv = rotated_.v.bytes.data();
        strideY = rotated_.y.stride, strideU = rotated_.u.stride, strideV = rotated_.v.stride;
    }

    // The part of the picture that lands in the visible rectangle (even offsets keep chroma aligned).
    const double scaleX = double(pw) / content.w, scaleY = double(ph) / content.h;
    // Maps the visible rectangle back to picture pixels. In the 640x480 fill example scaleX is
    // 640/427, so 53 hidden columns give 79, rounded down to 78, and cropW becomes 480. The min
    // calls keep the crop inside the planes after rounding.
    int cropX = roundEvenDown(static_cast<int>((visible.x - content.x) * scaleX));
    int cropY = roundEvenDown(static_cast<int>((visible.y - content.y) * scaleY));
    int cropW = std::min(pw - cropX, std::max(1, static_cast<int>(std::lround(visible.w * scaleX))));
    int cropH = std::min(ph - cropY, std::max(1, static_cast<int>(std::lround(visible.h * scaleY))));
    sy += static_cast<ptrdiff_t>(cropY) * strideY + cropX;
    // Chroma has half the resolution, so its offsets are halved; this is exact only because cropX
    // and cropY are even.
    su += static_cast<ptrdiff_t>(cropY / 2) * strideU + cropX / 2;
    sv += static_cast<ptrdiff_t>(cropY / 2) * strideV + cropX / 2;

    uint8_t* dst = image_->baseAddress() + static_cast<ptrdiff_t>(visible.y) * imageStride + visible.x * 4;
    if (cropW == visible.w && cropH == visible.h) {
        // libyuv's ARGB is named by its little-endian word, so the bytes lie in memory as B, G, R,
        // A, matching the 32BGRA image.
        libyuv::I420ToARGB(sy, strideY, su, strideU, sv, strideV, dst, imageStride, visible.w, visible.h);
    } else {
        scaled_.resize(visible.w, visible.h);
        libyuv::I420Scale(sy, strideY, su, strideU, sv, strideV, cropW, cropH, scaled_.y.bytes.data(), scaled_.y.stride,
                          scaled_.u.bytes.data(), scaled_.u.stride, scaled_.v.bytes.data(), scaled_.v.stride, visible.w,
                          visible.h, libyuv::kFilterBilinear);
        libyuv::I420ToARGB(scaled_.y.bytes.data(), scaled_.y.stride, scaled_.u.bytes.data(), scaled_.u.stride,
                           scaled_.v.bytes.data(), scaled_.v.stride, dst, imageStride, visible.w, visible.h);
    }
    // Counts completed draws, so redrawing the same frame for new geometry or rotation counts
    // again, and an early return does not.
    ++framesDrawn_;
}

void RTCVideoRendererView::draw(CGRect rect) {
    auto* context = platform::uikit::UIGraphicsGetCurrentContext();
    if (!context) return;
    // Held through drawImage, because the render thread may otherwise rewrite the same pixels
    // while they are read.
    std::lock_guard lock(mutex_);
    if (image_) context->drawImage(*image_, rect);
}

std::shared_ptr<platform::uikit::UIImage> RTCVideoRendererView::currentImage() const {
    std::lock_guard lock(mutex_);
    if (!image_) return nullptr;
    auto copy = CVPixelBuffer::create(image_->width(), image_->height(), platform::media::kCVPixelFormatType_32BGRA);
    if (!copy) return nullptr;
    // The snapshot owns its pixels, so frames drawn later do not change it.
    libyuv::ARGBCopy(image_->baseAddress(), static_cast<int>(image_->bytesPerRow()), copy->baseAddress(),
                     static_cast<int>(copy->bytesPerRow()), image_->width(), image_->height());
    return std::make_shared<platform::uikit::UIImage>(copy);
}

RTCSize RTCVideoRendererView::lastReportedSize() const {
    // Keeps width and height from the same setSize() call.
    std::lock_guard lock(mutex_);
    return reportedSize_;
}

uint64_t RTCVideoRendererView::framesDrawn() const {
    std::lock_guard lock(mutex_);
    return framesDrawn_;
}

}  // namespace platform::webrtc
