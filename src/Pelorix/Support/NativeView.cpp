/*
 * Refuses creation from a coder and routes layout passes to the subclass hook.
 */
#include "Pelorix/Support/NativeView.h"

namespace pelorix::sdk {

std::shared_ptr<NativeView> NativeView::fromCoder(const platform::uikit::NSCoder&) {
    logFor<NativeView>("init(coder:) has not been implemented", LogLevel::error);
    return nullptr;
}

// An override must call this one, or performLayout() is skipped.
void NativeView::layoutSubviews() {
    UIView::layoutSubviews();
    performLayout();
}

}  // namespace pelorix::sdk
