/*
 * Holds the process's one screen, with its size and scale read and written under a mutex so that a
 * reader gets a whole rectangle.
 */
#include "platform/uikit/UIScreen.h"

namespace platform::uikit {

UIScreen& UIScreen::main() {
    static UIScreen screen;
    return screen;
}

CGRect UIScreen::bounds() const {
    std::lock_guard lock(mutex_);
    return bounds_;
}

double UIScreen::scale() const {
    std::lock_guard lock(mutex_);
    return scale_;
}

void UIScreen::setBounds(CGSize size) {
    // Written as a negated comparison so that NaN is rejected too.
    if (!(size.width > 0 && size.height > 0)) return;
    std::lock_guard lock(mutex_);
    bounds_ = CGRect(0, 0, size.width, size.height);
}

void UIScreen::setScale(double scale) {
    if (!(scale > 0)) return;
    std::lock_guard lock(mutex_);
    scale_ = scale;
}

}  // namespace platform::uikit
