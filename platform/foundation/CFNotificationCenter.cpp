/*
 * Appends posted names to a list under one mutex; reading returns a copy, and the list grows until
 * cleared.
 */
#include "platform/foundation/CFNotificationCenter.h"

namespace platform::foundation {

CFNotificationCenter& CFNotificationCenter::darwinNotifyCenter() {
    static auto* center = new CFNotificationCenter();
    return *center;
}

// The flag is ignored: each name is recorded at once, duplicates included.
void CFNotificationCenter::postNotification(const std::string& name, bool) {
    std::lock_guard lock(mutex_);
    posted_.push_back(name);
}

std::vector<std::string> CFNotificationCenter::postedNotifications() const {
    std::lock_guard lock(mutex_);
    return posted_;
}

void CFNotificationCenter::clearPostedNotifications() {
    std::lock_guard lock(mutex_);
    posted_.clear();
}

}  // namespace platform::foundation
