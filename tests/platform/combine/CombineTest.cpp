/*
 * Tests a subject that passes each sent value to its subscribers, and the published properties
 * built on top of it. A sink returns a handle that owns the subscription: cancelling or dropping
 * the handle ends it, and moving the handle carries it along. An assignment to a property first
 * signals the owning object's will-change publisher, then sends the new value to the property's
 * own publisher, and stores it last, so callbacks that read the property still see the old value.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/combine/AnyCancellable.h"
#include "platform/combine/ObservableObject.h"
#include "platform/combine/PassthroughSubject.h"
#include "platform/combine/Published.h"

namespace platform::combine {
namespace {

TEST(PassthroughSubjectTest, SubscribersGetValuesInSubscriptionOrderUntilCancelled) {
    PassthroughSubject<int> subject;
    std::vector<std::string> seen;
    auto a = subject.sink([&](int v) { seen.push_back("a" + std::to_string(v)); });
    std::vector<AnyCancellable> bag;
    // The handle must be stored, since a temporary one would end the subscription at the close of
    // this statement.
    subject.sink([&](int v) { seen.push_back("b" + std::to_string(v)); }).store(bag);
    subject.send(1);
    a.cancel();
    a.cancel();  // idempotent
    subject.send(2);
    bag.clear();  // dropping the cancellable ends the subscription
    subject.send(3);
    EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b1", "b2"}));
    EXPECT_EQ(subject.subscriberCount(), 0u);
}

TEST(PassthroughSubjectTest, CancellingDuringASendStopsLaterDeliveriesAndAMovedHandleKeepsTheSubscription) {
    PassthroughSubject<void> subject;
    int first = 0, second = 0;
    // Declared ahead of the first sink, whose closure refers to it, and filled only once the
    // second subscription exists.
    AnyCancellable secondHandle;
    auto firstHandle = subject.sink([&] {
        ++first;
        secondHandle.cancel();  // cancels the subscriber after it, within the same send
    });
    secondHandle = subject.sink([&] { ++second; });
    subject.send();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);

    AnyCancellable moved = std::move(firstHandle);
    subject.send();
    EXPECT_EQ(first, 2);
    {
        // The subscription now belongs to this inner handle and ends with the block, so the third
        // send leaves the count at 2.
        AnyCancellable scoped = std::move(moved);
    }
    subject.send();
    EXPECT_EQ(first, 2);
}

class Counter : public ObservableObject {
public:
    // Both properties are given the object itself, which is how they come to share one will-change
    // publisher.
    Published<int> value{*this, 0};
    Published<std::string> label{*this, "start"};
};

TEST(PublishedTest, EveryAssignmentSignalsWillChangeThenPublishesBeforeStoring) {
    Counter counter;
    std::vector<std::string> events;
    auto will = counter.objectWillChange().sink([&] { events.push_back("will:" + std::to_string(counter.value.get())); });
    auto values = counter.value.publisher()->sink([&](int v) {
        events.push_back("new:" + std::to_string(v) + " stored:" + std::to_string(counter.value.get()));
    });
    counter.value = 5;
    counter.value = 5;  // an equal value is assigned and announced again
    // A change in place goes through the same steps as an assignment and is announced once, with
    // the finished value 7.
    counter.value.modify([](int& v) { v += 2; });
    EXPECT_EQ(counter.value.get(), 7);
    EXPECT_EQ(events, (std::vector<std::string>{"will:0", "new:5 stored:0", "will:5", "new:5 stored:5", "will:5",
                                                "new:7 stored:5"}));
    // Another property of the same object signals the same will-change publisher.
    counter.label = "next";
    // The callback prints value, not label, hence 7.
    EXPECT_EQ(events.back(), "will:7");
}

TEST(PublishedTest, AReplacedPublisherReceivesLaterValues) {
    Counter counter;
    auto replacement = std::make_shared<PassthroughSubject<int>>();
    std::vector<int> old, fresh;
    auto a = counter.value.publisher()->sink([&](int v) { old.push_back(v); });
    // Existing subscribers stay with the old publisher and hear nothing more; whoever wants later
    // values must subscribe to the new one.
    counter.value.setPublisher(replacement);
    auto b = replacement->sink([&](int v) { fresh.push_back(v); });
    counter.value = 3;
    EXPECT_TRUE(old.empty());
    EXPECT_EQ(fresh, std::vector<int>{3});
}

TEST(PublishedTest, AssignmentsFromSeveralThreadsAreEachAnnouncedOnce) {
    Counter counter;
    std::atomic<int> signals{0};
    auto will = counter.objectWillChange().sink([&] { ++signals; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 250; ++i) counter.value = t * 1000 + i;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(signals.load(), 1000);
    // Each thread writes t * 1000 + 249 last, so whichever thread finishes last, the remainder is
    // 249.
    EXPECT_EQ(counter.value.get() % 1000, 249);
}

}  // namespace
}  // namespace platform::combine
