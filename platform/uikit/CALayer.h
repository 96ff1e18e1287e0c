#pragma once
// The drawing properties of one view: its transform (applied about the view's centre), border,
// background and stacking order among its siblings. Each UIView owns exactly one layer.
// Main queue only, like its view.
//
// A layer can also carry sublayers of its own (layers made apart from any view, such as a video
// display layer): the layer holds them strongly, in order, and each knows its superlayer until it is
// removed or the superlayer goes. Views do not draw sublayers.

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "platform/uikit/CATransform3D.h"
#include "platform/uikit/UIColor.h"

namespace platform::uikit {

class CALayer {
public:
    CALayer() = default;
    virtual ~CALayer() {
        for (auto& sublayer : sublayers_) sublayer->superlayer_ = nullptr;
    }
    CALayer(const CALayer&) = delete;
    CALayer& operator=(const CALayer&) = delete;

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

    // Adds on top of the other sublayers; a layer that has a superlayer (this one too) is moved.
    void addSublayer(const std::shared_ptr<CALayer>& layer) {
        if (!layer || layer.get() == this) return;
        layer->removeFromSuperlayer();
        layer->superlayer_ = this;
        sublayers_.push_back(layer);
    }
    void removeFromSuperlayer() {
        if (!superlayer_) return;
        auto& siblings = superlayer_->sublayers_;
        auto it = std::find_if(siblings.begin(), siblings.end(), [this](const auto& l) { return l.get() == this; });
        superlayer_ = nullptr;
        if (it == siblings.end()) return;
        auto keep = *it;  // the superlayer may have been the last owner
        siblings.erase(it);
    }
    const std::vector<std::shared_ptr<CALayer>>& sublayers() const { return sublayers_; }
    // The layer this one is a sublayer of; null when it has none.
    CALayer* superlayer() const { return superlayer_; }

private:
    std::vector<std::shared_ptr<CALayer>> sublayers_;
    CALayer* superlayer_ = nullptr;
    CATransform3D transform_{};
    std::optional<UIColor> borderColor_;
    CGFloat borderWidth_ = 0;
    std::optional<UIColor> backgroundColor_;
    CGFloat zPosition_ = 0;
    bool masksToBounds_ = false;
};

}  // namespace platform::uikit
