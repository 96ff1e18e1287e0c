#pragma once
// The device's screen. Bounds are in points; the drawing layer maps one point to one pixel, so the
// scale is 1 unless a test or host sets another. Safe from any thread.

#include <mutex>

#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/uikit/CGGeometry.h"

namespace platform::uikit {

class UIScreen {
public:
    static UIScreen& main();

    CGRect bounds() const;
    double scale() const;
    // For hosts and tests that model another device. Non-positive sizes and scales are ignored.
    void setBounds(CGSize size);
    void setScale(double scale);

private:
    mutable platform::Mutex mutex_;
    CGRect bounds_ GUARDED_BY(mutex_){0, 0, 390, 844};
    double scale_ GUARDED_BY(mutex_) = 1.0;
};

}  // namespace platform::uikit
