#pragma once
// A timer synchronised with the screen's refresh: while added to the main run loop and not paused,
// it calls its target once per refresh on the main queue (60 per second unless
// preferredFramesPerSecond says otherwise). Like the platform's, a display link holds its target
// strongly until invalidate(). Methods may be called from any thread.

#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch/DispatchSourceTimer.h"
#include "platform/dispatch/ThreadAnnotations.h"

namespace platform::uikit {

class CADisplayLink : public std::enable_shared_from_this<CADisplayLink> {
public:
    using Target = std::function<void(CADisplayLink&)>;

    static std::shared_ptr<CADisplayLink> create(Target target);
    ~CADisplayLink();

    // Starts the refreshes (the platform's add(to: .main, forMode:)). Does nothing once invalidated.
    void addToMainRunLoop();
    // Stops the refreshes for good and releases the target.
    void invalidate();

    bool isPaused() const;
    void setPaused(bool paused);
    int preferredFramesPerSecond() const;
    // 0 means the screen's rate (60); takes effect at once.
    void setPreferredFramesPerSecond(int fps);

    // Time of the current refresh (clock seconds) and the time between refreshes.
    double timestamp() const;
    double duration() const;

private:
    explicit CADisplayLink(Target target) : target_(std::move(target)) {}
    void fire() EXCLUDES(mutex_);
    void reschedule() REQUIRES(mutex_);

    mutable platform::Mutex mutex_;
    Target target_ GUARDED_BY(mutex_);
    std::shared_ptr<platform::dispatch::DispatchSourceTimer> timer_ GUARDED_BY(mutex_);
    bool running_ GUARDED_BY(mutex_) = false;
    bool paused_ GUARDED_BY(mutex_) = false;
    bool invalidated_ GUARDED_BY(mutex_) = false;
    int preferredFramesPerSecond_ GUARDED_BY(mutex_) = 0;
    double timestamp_ GUARDED_BY(mutex_) = 0;
};

}  // namespace platform::uikit
