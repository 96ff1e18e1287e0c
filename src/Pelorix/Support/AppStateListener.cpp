/*
 * Subscribes in its constructor to three UIKit application notifications on the main queue and
 * passes each on to the registered observers through a table of member function pointers.
 */
#include "Pelorix/Support/AppStateListener.h"

#include "platform/uikit/NotificationCenter.h"

namespace pelorix::sdk {

AppStateListener& AppStateListener::shared() {
    // Never deleted, because the notification blocks registered by the constructor capture this
    // and are not removed.
    static auto* listener = new AppStateListener();
    return *listener;
}

AppStateListener::AppStateListener() : MulticastDelegate<AppStateDelegate>("pelorix.multicast") {
    using namespace platform::uikit;
    struct Mapping {
        const char* notification;
        const char* text;
        void (AppStateDelegate::*event)();
    };
    // Must stay static: the blocks below hold references to its entries and run after the
    // constructor has returned.
    static const Mapping mappings[] = {
        {UIApplicationDidEnterBackgroundNotification, "UIApplication.didEnterBackground", &AppStateDelegate::appDidEnterBackground},
        {UIApplicationWillEnterForegroundNotification, "UIApplication.willEnterForeground", &AppStateDelegate::appWillEnterForeground},
        {UIApplicationWillTerminateNotification, "UIApplication.willTerminate", &AppStateDelegate::appWillTerminate},
    };
    for (const auto& m : mappings) {
        NotificationCenter::defaultCenter().addObserver(
            m.notification, platform::dispatch::DispatchQueue::main(), [this, &m](const std::string&) {
                log(m.text, LogLevel::debug, __FILE__, "init()");
                notify([event = m.event](AppStateDelegate& d) { (d.*event)(); });
            });
    }
}

}  // namespace pelorix::sdk
