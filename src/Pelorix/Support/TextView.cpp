/*
 * Wraps one label that fills the view: the constructor styles it and adds it as a subview,
 * performLayout() sizes it, and its drawText() override moves the text to the top.
 */
#include "Pelorix/Support/TextView.h"

namespace pelorix::sdk {

using platform::uikit::CGRect;
using platform::uikit::NSLineBreakMode;
using platform::uikit::NSTextAlignment;
using platform::uikit::UIColor;
using platform::uikit::UIFont;

TextView::TextView(CGRect frame) : NativeView(frame), textView_(std::make_shared<DebugUILabel>(CGRect::zero())) {
    // Zero means no line limit, so long text keeps wrapping.
    textView_->setNumberOfLines(0);
    textView_->setAdjustsFontSizeToFitWidth(false);
    textView_->setLineBreakMode(NSLineBreakMode::byWordWrapping);
    textView_->setTextColor(UIColor::white());
    textView_->setFont(UIFont::systemFont(11));
    textView_->setBackgroundColor(UIColor::clear());
    textView_->setTextAlignment(NSTextAlignment::right);
    addSubview(textView_);
}

std::shared_ptr<TextView> TextView::fromCoder(const platform::uikit::NSCoder& coder) {
    NativeView::fromCoder(coder);
    return nullptr;
}

void TextView::performLayout() { textView_->setFrame(bounds()); }

// The passed rectangle is ignored. textRect() shrinks the bounds to the height of the text, which
// leaves no spare height for the base class to centre in.
void TextView::DebugUILabel::drawText(CGRect) {
    UILabel::drawText(textRect(bounds(), numberOfLines()));
}

}  // namespace pelorix::sdk
