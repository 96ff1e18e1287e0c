#pragma once
// A bitmap drawing context over a premultiplied 32-bit BGRA pixel buffer (libyuv's "ARGB").
// It keeps a current transform (user space to pixels), a clip rectangle in pixels and an alpha,
// saved and restored as a stack. Pixel work goes through libyuv; only transforms that are not
// multiples of 90 degrees are sampled here, nearest neighbour.
//
// Drawing onto an opaque target keeps it opaque (libyuv's blend writes alpha 255); a transparent
// target is meant for a view's own content, drawn with copy() or onto a cleared buffer.
// One context is used by one thread at a time.

#include <memory>
#include <optional>
#include <vector>

#include "platform/media/CVPixelBuffer.h"
#include "platform/uikit/CGAffineTransform.h"
#include "platform/uikit/CGGeometry.h"
#include "platform/uikit/UIColor.h"

namespace platform::uikit {

class CGContext {
public:
    // `target` must be a kCVPixelFormatType_32BGRA buffer.
    explicit CGContext(std::shared_ptr<platform::media::CVPixelBuffer> target);

    int width() const;
    int height() const;
    const std::shared_ptr<platform::media::CVPixelBuffer>& target() const { return target_; }

    void saveGState();
    void restoreGState();
    const CGAffineTransform& ctm() const { return state_.ctm; }
    // Applies `t` in user space: the new transform is t followed by the current one.
    void concatCTM(const CGAffineTransform& t);
    void translateCTM(CGFloat x, CGFloat y) { concatCTM(CGAffineTransform::makeTranslation(x, y)); }
    // Intersects the clip with the rectangle (in user space; its bounding box in pixels).
    void clipToRect(CGRect rect);
    CGRect clipBoundingBox() const { return state_.clip; }
    double alpha() const { return state_.alpha; }
    // Multiplies the current alpha.
    void multiplyAlpha(double alpha) { state_.alpha *= alpha; }

    // Source-over fill of the rectangle.
    void fill(CGRect rect, const UIColor& color);
    // A border of `width` inside the rectangle.
    void strokeInside(CGRect rect, CGFloat width, const UIColor& color);
    // Draws a premultiplied BGRA buffer stretched over the rectangle (bilinear), source over.
    void drawImage(const platform::media::CVPixelBuffer& image, CGRect rect);

private:
    struct State {
        CGAffineTransform ctm;
        CGRect clip;
        double alpha = 1.0;
    };
    // Device rectangle of a user rectangle when the current transform keeps axes; false otherwise.
    bool deviceRect(CGRect rect, int& x, int& y, int& w, int& h) const;
    void blendInto(const uint8_t* src, int srcStride, int x, int y, int w, int h);
    void drawImageWarped(const platform::media::CVPixelBuffer& image, CGRect rect);

    std::shared_ptr<platform::media::CVPixelBuffer> target_;
    State state_;
    std::vector<State> stack_;
};

// The current context of the calling thread, as drawing code sees it inside UIView::draw().
void UIGraphicsPushContext(CGContext& context);
void UIGraphicsPopContext();
CGContext* UIGraphicsGetCurrentContext();

}  // namespace platform::uikit
