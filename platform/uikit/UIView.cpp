/*
 * Implements the view tree, its coalesced layout and its drawing into a bitmap. Changes of size or
 * parent go through setNeedsLayout(), which hands the view to the LayoutScheduler; the scheduler's
 * pass on the main queue then calls layoutIfNeeded() from the shallowest view down. Drawing
 * recurses through drawSubtree(), which places each child with transformToSuperview(). Parents own
 * children through subviews_, while superview_ is a bare back pointer, so the code that changes
 * one must keep the other in step.
 */
#include "platform/uikit/UIView.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>
#include <mutex>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/uikit/CGContext.h"
#include "platform/uikit/UIImage.h"

namespace platform::uikit {

using platform::dispatch::DispatchQueue;

namespace {
// Used in an assert alone, so it has no caller when NDEBUG is defined.
[[maybe_unused]] bool onMainQueue() { return DispatchQueue::isMainThread() || DispatchQueue::main()->isCurrent(); }
}  // namespace

// Views marked for layout, and whether a pass is already queued on the main queue. One pass serves
// every mark made before it starts; a mark made during a pass queues the next one.
class LayoutScheduler {
public:
    static LayoutScheduler& shared() {
        static auto* scheduler = new LayoutScheduler();  // lives until exit: passes may still be queued
        return *scheduler;
    }

    void mark(std::weak_ptr<UIView> view) {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(view));
        if (scheduled_) return;
        scheduled_ = true;
        DispatchQueue::main()->async([this] { runPass(); });
    }

private:
    void runPass() {
        std::vector<std::weak_ptr<UIView>> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(pending_);
            // Cleared under the same lock as the swap: a mark that comes later finds an empty list
            // and queues a new pass, so it can't be stranded.
            scheduled_ = false;
        }
        std::vector<std::pair<int, std::shared_ptr<UIView>>> views;
        for (auto& weak : batch) {
            if (auto view = weak.lock()) {
                int depth = 0;
                // Depth is the number of ancestors, 0 for a root. Sorting by it lets a parent size
                // its children before they lay themselves out; views of equal depth keep the order
                // they were marked in.
                for (const UIView* up = view->superview_; up; up = up->superview_) ++depth;
                views.emplace_back(depth, std::move(view));
            }
        }
        std::stable_sort(views.begin(), views.end(), [](auto& a, auto& b) { return a.first < b.first; });
        for (auto& [depth, view] : views) {
            // Cleared before the layout, so a mark made while the view lays itself out queues
            // another pass instead of being taken for part of this one.
            view->queued_ = false;
            view->layoutIfNeeded();
        }
    }

    platform::Mutex mutex_;
    std::vector<std::weak_ptr<UIView>> pending_ GUARDED_BY(mutex_);
    bool scheduled_ GUARDED_BY(mutex_) = false;
};

UIView::UIView(CGRect frame) : frame_(frame), bounds_(0, 0, frame.size.width, frame.size.height) {}

UIView::~UIView() {
    // Children may have other owners and outlive this view, so their back pointers must not be
    // left dangling.
    for (auto& child : subviews_) child->superview_ = nullptr;
}

std::shared_ptr<UIView> UIView::superview() const { return superview_ ? superview_->weak_from_this().lock() : nullptr; }

void UIView::setFrame(CGRect frame) {
    bool resized = frame.size != frame_.size;
    frame_ = frame;
    // The bounds origin is kept. A pure move leaves the size equal and asks for no layout, but
    // geometryDidChange() is still called.
    bounds_.size = frame.size;
    if (resized) setNeedsLayout();
    geometryDidChange();
}

void UIView::setBounds(CGRect bounds) {
    // The centre stays fixed and the frame is rebuilt around it: frame (10, 20, 100, 50) has
    // centre (60, 45), so bounds of 40 by 30 give frame (40, 30, 40, 30).
    CGPoint c = center();
    bool resized = bounds.size != bounds_.size;
    bounds_ = bounds;
    frame_ = {c.x - bounds.size.width / 2, c.y - bounds.size.height / 2, bounds.size.width, bounds.size.height};
    if (resized) setNeedsLayout();
    geometryDidChange();
}

void UIView::setAlpha(double alpha) { alpha_ = std::clamp(alpha, 0.0, 1.0); }

void UIView::setContentMode(UIViewContentMode mode) {
    contentMode_ = mode;
    geometryDidChange();
}

void UIView::addSubview(const std::shared_ptr<UIView>& view) {
    if (!view) return;
    if (view->superview_ == this) {
        bringSubviewToFront(view);
        return;
    }
    attach(view, subviews_.size());
}

void UIView::insertSubview(const std::shared_ptr<UIView>& view, std::size_t index) {
    if (!view) return;
    attach(view, index);
}

void UIView::attach(const std::shared_ptr<UIView>& view, std::size_t index) {
    // A view may not become its own ancestor.
    if (view.get() == this || isDescendant(*view)) return;
    auto keep = view;  // detaching may drop the last other owner
    keep->detachFromSuperview();
    // Clamped after the detach, because moving a view within the same parent has just shortened
    // the list. With [A, B, C], inserting A at 3 finds two views left, becomes index 2 and gives
    // [B, C, A].
    index = std::min(index, subviews_.size());
    subviews_.insert(subviews_.begin() + static_cast<std::ptrdiff_t>(index), keep);
    keep->superview_ = this;
    keep->setNeedsLayout();
    setNeedsLayout();
}

void UIView::removeFromSuperview() { detachFromSuperview(); }

void UIView::detachFromSuperview() {
    UIView* parent = superview_;
    // The link is cleared before the erase, which may destroy this view. Neither the view nor its
    // old parent is marked for layout.
    superview_ = nullptr;
    if (!parent) return;
    auto& siblings = parent->subviews_;
    auto it = std::find_if(siblings.begin(), siblings.end(), [this](auto& v) { return v.get() == this; });
    if (it != siblings.end()) siblings.erase(it);  // may release this view: touch nothing after
}

void UIView::bringSubviewToFront(const std::shared_ptr<UIView>& view) {
    auto it = std::find(subviews_.begin(), subviews_.end(), view);
    if (it == subviews_.end()) return;
    // Rotating keeps the others in order: bringing A forward in [A, B, C] gives [B, C, A].
    std::rotate(it, it + 1, subviews_.end());
}

void UIView::sendSubviewToBack(const std::shared_ptr<UIView>& view) {
    auto it = std::find(subviews_.begin(), subviews_.end(), view);
    if (it == subviews_.end()) return;
    std::rotate(subviews_.begin(), it, it + 1);
}

bool UIView::isDescendant(const UIView& view) const {
    // A view counts as its own descendant.
    if (this == &view) return true;
    for (const UIView* up = superview_; up; up = up->superview_) {
        if (up == &view) return true;
    }
    return false;
}

void UIView::setNeedsLayout() {
    needsLayout_ = true;
    auto self = weak_from_this();
    // A view not yet owned (still being made) keeps its mark for its first queued pass.
    if (self.expired()) return;
    // Queued once per pass: further marks ride along with the queued pass.
    if (queued_.exchange(true)) return;
    LayoutScheduler::shared().mark(std::move(self));
}

void UIView::layoutIfNeeded() {
    assert(onMainQueue() && "UIView::layoutIfNeeded() runs on the main queue");
    // The flag is cleared before the call so that a mark made inside layoutSubviews() survives for
    // a later pass. The children are visited even when this view was not marked.
    if (needsLayout_.exchange(false)) layoutSubviews();
    // Copy: a layout may rearrange the subviews.
    auto children = subviews_;
    for (auto& child : children) child->layoutIfNeeded();
}

CGAffineTransform UIView::transformToSuperview() const {
    // Moves the centre of the bounds to the origin, applies the layer's transform there, then
    // moves to the frame's centre. For bounds (0, 0, 100, 50) in frame (10, 20, 100, 50) with no
    // transform, point (0, 0) goes to (-50, -25) and then to (10, 20).
    auto toCentre = CGAffineTransform::makeTranslation(-bounds_.origin.x - bounds_.size.width / 2,
                                                       -bounds_.origin.y - bounds_.size.height / 2);
    CGPoint c = center();
    return toCentre.concatenating(layer_.affineTransform()).concatenating(CGAffineTransform::makeTranslation(c.x, c.y));
}

void UIView::drawHierarchy(CGContext& context) {
    if (hidden_ || alpha_ <= 0) return;
    drawSubtree(context);
}

void UIView::drawSubtree(CGContext& context) {
    // Alpha and clip are set inside this saved state, so they also cover the children drawn below
    // and end with the matching restore.
    context.saveGState();
    context.multiplyAlpha(alpha_);
    if (layer_.masksToBounds()) context.clipToRect(bounds_);
    if (auto background = layer_.backgroundColor()) context.fill(bounds_, *background);

    UIGraphicsPushContext(context);
    draw(bounds_);
    UIGraphicsPopContext();

    std::vector<std::shared_ptr<UIView>> order = subviews_;
    // Sorts a copy, leaving subviews_ as it is; the stable sort keeps subview order among equal
    // zPosition values.
    std::stable_sort(order.begin(), order.end(),
                     [](auto& a, auto& b) { return a->layer_.zPosition() < b->layer_.zPosition(); });
    for (auto& child : order) {
        if (child->hidden_ || child->alpha_ <= 0) continue;
        context.saveGState();
        context.concatCTM(child->transformToSuperview());
        child->drawSubtree(context);
        context.restoreGState();
    }

    // Drawn after the children so that the border lies over them.
    if (auto border = layer_.borderColor(); border && layer_.borderWidth() > 0) {
        context.strokeInside(bounds_, layer_.borderWidth(), *border);
    }
    context.restoreGState();
}

std::shared_ptr<UIImage> UIView::snapshotImage() {
    // Rounds to the nearest pixel, 99.5 becoming 100, with at least 1 so that an empty view still
    // gets a buffer. Pending layout is not run first, and a hidden view gives a plain black image.
    int w = std::max(1, static_cast<int>(bounds_.width() + 0.5));
    int h = std::max(1, static_cast<int>(bounds_.height() + 0.5));
    auto pixels = platform::media::CVPixelBuffer::create(w, h, platform::media::kCVPixelFormatType_32BGRA);
    if (!pixels) return nullptr;
    CGContext context(pixels);
    context.fill(CGRect(0, 0, w, h), UIColor::black());
    // Puts the bounds origin, which need not be zero, at the image's corner.
    context.translateCTM(-bounds_.origin.x, -bounds_.origin.y);
    drawHierarchy(context);
    return std::make_shared<UIImage>(pixels);
}

std::string UIView::description() const {
    std::string type = typeid(*this).name();
    int status = 0;
    if (char* demangled = abi::__cxa_demangle(type.c_str(), nullptr, nullptr, &status)) {
        type = demangled;
        std::free(demangled);
    }
    // Drops the namespaces, so platform::uikit::UILabel becomes UILabel.
    if (auto colon = type.rfind("::"); colon != std::string::npos) type = type.substr(colon + 2);
    char text[200];
    std::snprintf(text, sizeof text, "<%s: %p; frame = (%g %g; %g %g)>", type.c_str(), static_cast<const void*>(this),
                  frame_.origin.x, frame_.origin.y, frame_.size.width, frame_.size.height);
    return text;
}

}  // namespace platform::uikit
