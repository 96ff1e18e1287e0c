/*
 * Drives the life-cycle state and announces each transition through the default notification
 * center. The state is stored before the post, so an observer called directly already reads the
 * new value; one on a queue may see a later state. Returning to the front takes two steps, through
 * inactive to active.
 */
#include "platform/uikit/UIApplication.h"

#include "platform/uikit/NotificationCenter.h"

namespace platform::uikit {

UIApplication& UIApplication::shared() {
    static auto* app = new UIApplication();
    return *app;
}

void UIApplication::willResignActive() {
    state_ = State::inactive;
    NotificationCenter::defaultCenter().post(UIApplicationWillResignActiveNotification);
}

void UIApplication::didEnterBackground() {
    state_ = State::background;
    NotificationCenter::defaultCenter().post(UIApplicationDidEnterBackgroundNotification);
}

void UIApplication::willEnterForeground() {
    state_ = State::inactive;
    NotificationCenter::defaultCenter().post(UIApplicationWillEnterForegroundNotification);
}

void UIApplication::didBecomeActive() {
    state_ = State::active;
    NotificationCenter::defaultCenter().post(UIApplicationDidBecomeActiveNotification);
}

// Leaves the state as it was.
void UIApplication::willTerminate() { NotificationCenter::defaultCenter().post(UIApplicationWillTerminateNotification); }

}  // namespace platform::uikit
