#pragma once

#include <string>

namespace pelorix::sdk {

// The notifications that the broadcast extension posts for the host app.
enum class DarwinNotification {
    broadcastStarted,  // "iOS_BroadcastStarted"
    broadcastStopped,  // "iOS_BroadcastStopped"
};

std::string darwinNotificationName(DarwinNotification notification);

// Posts Darwin notifications through the platform's cross-process notify center. Any thread.
class DarwinNotificationCenter {
public:
    static DarwinNotificationCenter& shared();
    // Posts the notification's name with no object and no user information, for immediate delivery.
    void postNotification(DarwinNotification notification);
};

}  // namespace pelorix::sdk
