#pragma once
// The platform display link as a DisplayLink: it fires on the main queue, once per screen refresh
// (60 per second), and calls onFrame with the refresh's time stamp and duration. Made running
// (not paused). The display link calls a small target object, never this one; setting onFrame
// hands the callback to that target. Destroying the object invalidates the display link first, so
// no callback follows. Methods may be called from any thread.

#include <memory>
#include <mutex>

#include "Pelorix/Support/DisplayLink.h"
#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/uikit/CADisplayLink.h"

namespace pelorix::sdk {

class iOSDisplayLink : public DisplayLink {
public:
    iOSDisplayLink();
    ~iOSDisplayLink() override;
    iOSDisplayLink(const iOSDisplayLink&) = delete;
    iOSDisplayLink& operator=(const iOSDisplayLink&) = delete;

    OnFrame onFrame() const override;
    void setOnFrame(OnFrame onFrame) override;
    bool isPaused() const override { return displayLink_->isPaused(); }
    void setPaused(bool paused) override { displayLink_->setPaused(paused); }

    class DisplayLinkTarget {
    public:
        OnFrame callback() const;
        void setCallback(OnFrame callback);
        // Called by the display link at each refresh (main queue).
        void frame(platform::uikit::CADisplayLink& displayLink);

    private:
        mutable platform::Mutex mutex_;
        OnFrame callback_ GUARDED_BY(mutex_);
    };

private:
    mutable platform::Mutex mutex_;
    OnFrame onFrame_ GUARDED_BY(mutex_);
    std::shared_ptr<platform::uikit::CADisplayLink> displayLink_;
    std::shared_ptr<DisplayLinkTarget> target_;
};

}  // namespace pelorix::sdk
