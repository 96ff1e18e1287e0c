#pragma once
// The drawing properties of one view: its transform (applied about the view's centre), border,
// background and stacking order among its siblings. Each UIView owns exactly one layer.
// Main queue only, like its view.

#include <optional>

#include "platform/uikit/CATransform3D.h"
#include "platform/uikit/UIColor.h"

namespace platform::uikit {

class CALayer {
public:
    const CATransform3D& transform() const { return transform_; }
    void setTransform(const CATransform3D& t) { transform_ = t; }
    CGAffineTransform affineTransform() const { return transform_.affine(); }
    void setAffineTransform(const CGAffineTransform& t) { transform_ = CATransform3DMakeAffineTransform(t); }

    // Drawn above the layer's content and sublayers, inside its bounds.
    std::optional<UIColor> borderColor() const { return borderColor_; }
    void setBorderColor(std::optional<UIColor> c) { borderColor_ = c; }
    CGFloat borderWidth() const { return borderWidth_; }
    void setBorderWidth(CGFloat w) { borderWidth_ = w < 0 ? 0 : w; }

    std::optional<UIColor> backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(std::optional<UIColor> c) { backgroundColor_ = c; }

    // Siblings draw in ascending zPosition; equal values keep subview order.
    CGFloat zPosition() const { return zPosition_; }
    void setZPosition(CGFloat z) { zPosition_ = z; }

    bool masksToBounds() const { return masksToBounds_; }
    void setMasksToBounds(bool m) { masksToBounds_ = m; }

private:
    CATransform3D transform_{};
    std::optional<UIColor> borderColor_;
    CGFloat borderWidth_ = 0;
    std::optional<UIColor> backgroundColor_;
    CGFloat zPosition_ = 0;
    bool masksToBounds_ = false;
};

}  // namespace platform::uikit
