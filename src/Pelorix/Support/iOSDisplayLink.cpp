/*
 * Forwards display refreshes to one frame callback, which is kept twice: here for onFrame() to
 * return, and in the target that the display link calls.
 */
#include "Pelorix/Support/iOSDisplayLink.h"

namespace pelorix::sdk {

using platform::uikit::CADisplayLink;

iOSDisplayLink::iOSDisplayLink() : target_(std::make_shared<DisplayLinkTarget>()) {
    // The display link holds its target strongly until it is invalidated, as on the platform.
    displayLink_ = CADisplayLink::create([target = target_](CADisplayLink& link) { target->frame(link); });
    displayLink_->addToMainRunLoop();
}

iOSDisplayLink::~iOSDisplayLink() { displayLink_->invalidate(); }

DisplayLink::OnFrame iOSDisplayLink::onFrame() const {
    std::lock_guard lock(mutex_);
    return onFrame_;
}

void iOSDisplayLink::setOnFrame(OnFrame onFrame) {
    {
        std::lock_guard lock(mutex_);
        // Copied rather than moved, because the same callback is handed on to the target below.
        onFrame_ = onFrame;
    }
    target_->setCallback(std::move(onFrame));
}

DisplayLink::OnFrame iOSDisplayLink::DisplayLinkTarget::callback() const {
    std::lock_guard lock(mutex_);
    return callback_;
}

void iOSDisplayLink::DisplayLinkTarget::setCallback(OnFrame callback) {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
}

void iOSDisplayLink::DisplayLinkTarget::frame(CADisplayLink& displayLink) {
    DisplayLinkFrame frame{displayLink.timestamp(), displayLink.duration()};
    // callback() returns a copy and releases the lock, so the frame callback runs unlocked and may
    // itself call setOnFrame(); an empty callback skips the refresh.
    if (auto cb = callback()) cb(frame);
}

}  // namespace pelorix::sdk
