#pragma once
// A headless view: a rectangle in its superview with a layer, ordered subviews and a layout pass.
//
// Views are owned through std::shared_ptr: a superview holds its subviews strongly and each subview
// refers to its superview weakly (superview() is empty once the superview is going away). Every method is for the main queue (DispatchQueue::main()), as on
// the platform, except setNeedsLayout(), which may be called from any thread.
//
// Layout: setNeedsLayout() marks the view and schedules one layout pass on the main queue; marks
// made before that pass runs share it, so a view is laid out once however often it was marked. A
// pass calls layoutSubviews() of every marked view, ancestors before descendants. A change of the
// view's size (frame or bounds) marks it, as does adding it to a superview.
//
// Drawing: drawHierarchy() draws the view and its visible subviews (stacked by layer zPosition,
// then subview order) into a bitmap context, applying each layer's transform about the view's
// centre, alpha, background, clipping and border; draw() is the hook for a view's own content.
// A subview's content outside its superview's drawn area is cut off at the snapshot's edge only.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/uikit/CALayer.h"
#include "platform/uikit/CGGeometry.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UIViewContentMode.h"

namespace platform::uikit {

class CGContext;
class UIImage;
class LayoutScheduler;

class UIView : public std::enable_shared_from_this<UIView> {
public:
    explicit UIView(CGRect frame = CGRect::zero());
    virtual ~UIView();
    UIView(const UIView&) = delete;
    UIView& operator=(const UIView&) = delete;

    // Geometry. The frame is the view's untransformed rectangle in its superview; bounds share its
    // size. The layer's transform is applied about the centre when drawing and leaves the frame as set.
    CGRect frame() const { return frame_; }
    void setFrame(CGRect frame);
    CGRect bounds() const { return bounds_; }
    void setBounds(CGRect bounds);
    CGPoint center() const { return {frame_.midX(), frame_.midY()}; }
    CGAffineTransform transform() const { return layer_.affineTransform(); }
    void setTransform(const CGAffineTransform& t) { layer_.setAffineTransform(t); }

    virtual bool isHidden() const { return hidden_; }
    virtual void setHidden(bool hidden) { hidden_ = hidden; }
    double alpha() const { return alpha_; }
    void setAlpha(double alpha);
    UIViewContentMode contentMode() const { return contentMode_; }
    void setContentMode(UIViewContentMode mode);
    bool clipsToBounds() const { return layer_.masksToBounds(); }
    void setClipsToBounds(bool clips) { layer_.setMasksToBounds(clips); }
    std::optional<UIColor> backgroundColor() const { return layer_.backgroundColor(); }
    void setBackgroundColor(std::optional<UIColor> color) { layer_.setBackgroundColor(color); }

    CALayer& layer() { return layer_; }
    const CALayer& layer() const { return layer_; }

    // The view tree.
    std::shared_ptr<UIView> superview() const;
    const std::vector<std::shared_ptr<UIView>>& subviews() const { return subviews_; }
    // Adds on top; a view that has another superview (or this one) is moved.
    void addSubview(const std::shared_ptr<UIView>& view);
    void insertSubview(const std::shared_ptr<UIView>& view, std::size_t index);
    void removeFromSuperview();
    void bringSubviewToFront(const std::shared_ptr<UIView>& view);
    void sendSubviewToBack(const std::shared_ptr<UIView>& view);
    bool isDescendant(const UIView& view) const;

    // Layout.
    virtual void layoutSubviews() {}
    void setNeedsLayout();
    // Lays out this view now when marked, then its marked descendants. Main queue only.
    void layoutIfNeeded();
    bool needsLayout() const { return needsLayout_.load(); }

    // Drawing.
    // Draws the view's own content into the current context (UIGraphicsGetCurrentContext()), in
    // the view's bounds coordinates. The base draws nothing.
    virtual void draw(CGRect rect) {}
    // Draws the view and its subviews into `context`, whose current transform maps to this view's
    // bounds coordinates. The view's own frame position and transform are not applied.
    void drawHierarchy(CGContext& context);
    // The view as it shows on screen: an opaque image of its bounds, one pixel per point, over black.
    std::shared_ptr<UIImage> snapshotImage();

    // "<Type: 0x...; frame = (x, y, w, h)>"
    virtual std::string description() const;
    // The object's identity hash (its address), as the platform's hash value.
    std::size_t hashValue() const { return reinterpret_cast<std::size_t>(this); }

protected:
    // Called after the frame, bounds or content mode changed (main queue); for views whose
    // content depends on their size.
    virtual void geometryDidChange() {}

private:
    friend class LayoutScheduler;
    void attach(const std::shared_ptr<UIView>& view, std::size_t index);
    void detachFromSuperview();
    void drawSubtree(CGContext& context);
    CGAffineTransform transformToSuperview() const;

    CGRect frame_;
    CGRect bounds_;
    bool hidden_ = false;
    double alpha_ = 1.0;
    UIViewContentMode contentMode_ = UIViewContentMode::scaleToFill;
    CALayer layer_;
    // The superview owns this view; it clears the link when it goes. Held as a plain pointer and
    // handed out through the superview's own weak reference, so a view made and filled with
    // subviews in its constructor (before anything owns it) links them too.
    UIView* superview_ = nullptr;
    std::vector<std::shared_ptr<UIView>> subviews_;
    std::atomic<bool> needsLayout_{false};
    std::atomic<bool> queued_{false};  // in the scheduler's batch for the next pass
};

}  // namespace platform::uikit
