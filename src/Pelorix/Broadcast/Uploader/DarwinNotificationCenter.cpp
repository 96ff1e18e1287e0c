/*
 * Maps each broadcast state change to a fixed name and posts it; the name is the whole message.
 */
#include "Pelorix/Broadcast/Uploader/DarwinNotificationCenter.h"

#include "platform/foundation/CFNotificationCenter.h"

namespace pelorix::sdk {

std::string darwinNotificationName(DarwinNotification notification) {
    switch (notification) {
        case DarwinNotification::broadcastStarted:
            return "iOS_BroadcastStarted";
        case DarwinNotification::broadcastStopped:
            return "iOS_BroadcastStopped";
    }
    // Reached only by a value outside the enumerators.
    return {};
}

DarwinNotificationCenter& DarwinNotificationCenter::shared() {
    // Created on first use and never deleted, so it stays usable while other static objects are
    // destroyed at exit.
    static auto* center = new DarwinNotificationCenter();
    return *center;
}

void DarwinNotificationCenter::postNotification(DarwinNotification notification) {
    platform::foundation::CFNotificationCenter::darwinNotifyCenter().postNotification(
        darwinNotificationName(notification), true);
}

}  // namespace pelorix::sdk
