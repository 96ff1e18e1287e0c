#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/ThreadAnnotations.h"

namespace platform::foundation {

// The cross-process (Darwin) notification center. This platform has no system-wide notify service,
// so posting records the notification; the host (and tests) read what was posted. Safe from any
// thread.
class CFNotificationCenter {
public:
    static CFNotificationCenter& darwinNotifyCenter();

    // Posts `name` (no object, no user information).
    void postNotification(const std::string& name, bool deliverImmediately);

    // The names posted so far, in order.
    std::vector<std::string> postedNotifications() const;
    void clearPostedNotifications();

private:
    mutable platform::Mutex mutex_;
    std::vector<std::string> posted_ GUARDED_BY(mutex_);
};

}  // namespace platform::foundation
