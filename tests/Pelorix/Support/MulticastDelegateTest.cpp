/*
 * Checks a set of weakly held observers whose notifications run as jobs on a queue owned by the
 * set. A test adds observers, posts notifications and then drains the queue, and only after that
 * reads what the recording observers stored or what was logged. The observers must be kept alive
 * by the test itself. The cases cover order, removal, changes made while a notification is pending
 * or running, and the warning for a required notification nobody handled.
 */
#include "Pelorix/Support/MulticastDelegate.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <string>
#include <vector>

#include "support/EventLog.h"
#include "support/LogCapture.h"

using namespace pelorix::sdk;
using pelorix::testing::EventLog;
using pelorix::testing::LogCapture;

namespace {

// The two methods match the two forms of notification: event() reports nothing back, while
// handle() says whether the observer dealt with it, by default not.
struct Observer {
    virtual ~Observer() = default;
    virtual void event(int) {}
    virtual bool handle() { return false; }
};

// Stores each event on the set's queue for the test to read after a drain; `handles` is the fixed
// answer that handle() gives.
struct Recording : Observer {
    explicit Recording(bool handles = false) : handles(handles) {}
    void event(int v) override { log.record(v); }
    bool handle() override { return handles; }
    std::vector<int> events() const { return log.events(); }
    bool handles;
    EventLog<int> log;
};

struct Notifier : MulticastDelegate<Observer> {};

// An empty synchronous job returns only once the jobs queued before it have run. It says nothing
// about jobs queued later, so call it after the last notify().
void drain(Notifier& n) { n.multicastQueue()->sync([] {}); }

}  // namespace

TEST(MulticastDelegate, DeliversInOrderToEachObserverOnce) {
    Notifier n;
    auto a = std::make_shared<Recording>();
    auto b = std::make_shared<Recording>();
    n.add(a);
    n.add(a);  // twice: still called once
    n.add(b);
    // `i` is captured by value because the job may run after the loop has moved on.
    for (int i = 0; i < 100; ++i) n.notify([i](Observer& o) { o.event(i); });
    drain(n);
    // Comparing the whole sequence 0 to 99 checks order and count together: an observer entered
    // twice would have 200 events.
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) expected[i] = i;
    EXPECT_EQ(a->events(), expected);
    EXPECT_EQ(b->events(), expected);
}

TEST(MulticastDelegate, HoldsObserversWeaklyAndRemovesThem) {
    Notifier n;
    auto kept = std::make_shared<Recording>();
    auto removed = std::make_shared<Recording>();
    auto dropped = std::make_shared<Recording>();
    std::weak_ptr<Recording> droppedWeak = dropped;
    n.add(kept);
    n.add(removed);
    n.add(dropped);
    // This drops the last strong reference while the set still has its entry, so the notification
    // below has to pass over an expired observer.
    dropped.reset();
    EXPECT_TRUE(droppedWeak.expired());  // the set does not keep it alive
    n.remove(removed);
    // A different object with equal contents: removal goes by identity.
    n.remove(std::make_shared<Recording>());  // not in the set: nothing changes
    n.notify([](Observer& o) { o.event(1); });
    drain(n);
    EXPECT_EQ(kept->events(), std::vector<int>{1});
    EXPECT_TRUE(removed->events().empty());
    // One was removed and one has expired, so only `kept` counts.
    EXPECT_EQ(n.delegateCount(), 1u);
    n.removeAllDelegates();
    EXPECT_EQ(n.delegateCount(), 0u);
}

TEST(MulticastDelegate, ObserversOfTheMomentTheJobRunsAreCalled) {
    Notifier n;
    auto early = std::make_shared<Recording>();
    auto late = std::make_shared<Recording>();
    n.add(early);
    std::promise<void> gate;
    // A shared future can be copied, and so can the job that holds it.
    auto gateFuture = gate.get_future().share();
    n.multicastQueue()->async([gateFuture] { gateFuture.wait(); });  // hold the queue
    n.notify([](Observer& o) { o.event(7); });
    // The queue is still held here. Should add() wait for it, a call on this thread would never
    // reach set_value(), so another thread makes it. Whether that thread runs before or after the
    // gate opens, the notification is already ahead of it.
    std::thread adder([&] { n.add(late); });  // queued after the notification
    gate.set_value();
    // Joining first makes sure add() has been called before the queue is drained.
    adder.join();
    drain(n);
    EXPECT_EQ(early->events(), std::vector<int>{7});
    EXPECT_TRUE(late->events().empty());
}

TEST(MulticastDelegate, WarnsWhenARequiredNotificationIsNotHandled) {
    LogCapture logs;
    struct Case {
        bool required;
        std::vector<bool> handles;
        bool warns;
    };
    const Case cases[] = {
        {true, {}, true},             // nobody to handle it
        {true, {false, false}, true}, // nobody handled it
        {true, {false, true}, false}, // one handled it
        {false, {false}, false},      // not required
    };
    for (const auto& c : cases) {
        // Without this, a warning from an earlier case would be found again in a case that expects
        // none.
        logs.clear();
        Notifier n;
        // Holds the strong references; with the set alone, each observer would be gone at the end
        // of its loop pass.
        std::vector<std::shared_ptr<Recording>> observers;
        for (bool h : c.handles) {
            observers.push_back(std::make_shared<Recording>(h));
            n.add(observers.back());
        }
        // The function name and line given here come back in the warning, and the last argument
        // supplies the label that is logged.
        n.notify(c.required, "init()", 77, [](Observer& o) { return o.handle(); }, [] { return "labelled"; });
        drain(n);
        // The label is logged in every case, required or not and even with no observers.
        EXPECT_TRUE(logs.contains("[notify] labelled"));
        EXPECT_EQ(logs.contains("notify() was not handled by the delegate, called from init() line 77"), c.warns)
            << "required=" << c.required << " observers=" << c.handles.size();
    }
}

TEST(MulticastDelegate, AnObserverChangesTheSetFromItsOwnNotification) {
    // The first observer removes itself and adds a newcomer while the notification runs: every
    // observer of that notification is still called, and the next notification sees the change.
    Notifier n;
    // `set` is a plain pointer, so the notifier must outlive the notifications that use it.
    struct SelfRemoving : Recording {
        Notifier* set = nullptr;
        std::shared_ptr<Recording> newcomer;
        void event(int v) override {
            Recording::event(v);
            // Both calls are made from inside a job of the set's own queue, so they would hang if
            // they waited for another job on it.
            set->remove(this);
            set->add(newcomer);
        }
    };
    auto leaving = std::make_shared<SelfRemoving>();
    auto staying = std::make_shared<Recording>();
    auto newcomer = std::make_shared<Recording>();
    leaving->set = &n;
    leaving->newcomer = newcomer;
    n.add(leaving);
    n.add(staying);
    n.notify([](Observer& o) { o.event(1); });
    n.notify([](Observer& o) { o.event(2); });
    drain(n);
    // Event 1 goes to `leaving` and `staying`, event 2 to `staying` and `newcomer`; the change
    // falls between the two.
    EXPECT_EQ(leaving->events(), std::vector<int>{1});
    EXPECT_EQ(staying->events(), (std::vector<int>{1, 2}));
    EXPECT_EQ(newcomer->events(), std::vector<int>{2});
    EXPECT_EQ(n.delegateCount(), 2u);
}

// The set's queue carries the label it was made with, "pelorix.multicast" when it was given none.
TEST(MulticastDelegate, ItsQueueCarriesItsLabel) {
    Notifier unnamed;
    MulticastDelegate<Observer> named("pelorix.test-set");
    MulticastDelegate<Observer> defaultNamed("pelorix.multicast");
    EXPECT_EQ(unnamed.multicastQueue()->label(), "pelorix.multicast");
    EXPECT_EQ(named.multicastQueue()->label(), "pelorix.test-set");
    EXPECT_EQ(defaultNamed.multicastQueue()->label(), "pelorix.multicast");
}
