/*
 * Checks that application events raised on UIApplication reach each registered delegate once, in
 * order and off the main thread, and that the listener does not keep its delegates alive. A test
 * raises events, calls settle() to drain the queues they pass through, and then reads what the
 * delegates recorded. The listener is one shared object, so whatever a test leaves registered is
 * still there for the next.
 */
#include "Pelorix/Support/AppStateListener.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/uikit/UIApplication.h"
#include "support/LogCapture.h"

using namespace pelorix::sdk;
using pelorix::testing::LogCapture;
using platform::dispatch::DispatchQueue;
using platform::uikit::UIApplication;

namespace {

struct RoomLike : AppStateDelegate {
    void appDidEnterBackground() override { record("background"); }
    void appWillEnterForeground() override { record("foreground"); }
    void appWillTerminate() override { record("terminate"); }
    // Runs on a queue's thread while the test may read from its own, hence the lock here and in
    // seen().
    void record(std::string e) {
        EXPECT_FALSE(DispatchQueue::isMainThread());
        std::lock_guard lock(m);
        events.push_back(std::move(e));
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(m);
        return events;
    }
    std::mutex m;
    std::vector<std::string> events;
};

// The main queue goes first, because work that runs there can still add calls to the multicast
// queue; in the other order those could be missed.
void settle() {
    DispatchQueue::main()->sync([] {});
    AppStateListener::shared().multicastQueue()->sync([] {});
}

}  // namespace

TEST(AppStateListener, EveryLiveRoomGetsEachEventOnceInOrder) {
    auto& listener = AppStateListener::shared();
    auto a = std::make_shared<RoomLike>();
    auto b = std::make_shared<RoomLike>();
    listener.add(a);
    listener.add(b);
    UIApplication::shared().didEnterBackground();
    UIApplication::shared().willEnterForeground();
    UIApplication::shared().willTerminate();
    settle();
    const std::vector<std::string> expected{"background", "foreground", "terminate"};
    EXPECT_EQ(a->seen(), expected);
    EXPECT_EQ(b->seen(), expected);
    listener.removeAllDelegates();
}

TEST(AppStateListener, LogsEachNotificationAndKeepsNoReleasedRoomAlive) {
    LogCapture logs;
    auto& listener = AppStateListener::shared();
    auto room = std::make_shared<RoomLike>();
    std::weak_ptr<RoomLike> weak = room;
    listener.add(room);
    room.reset();
    // The test held the only strong reference, so this shows that add() kept none.
    EXPECT_TRUE(weak.expired());
    UIApplication::shared().didEnterBackground();
    settle();
    EXPECT_TRUE(logs.contains("AppStateListener.init() UIApplication.didEnterBackground"));
    // The released room no longer counts once an event has been delivered.
    EXPECT_EQ(listener.delegateCount(), 0u);
}
