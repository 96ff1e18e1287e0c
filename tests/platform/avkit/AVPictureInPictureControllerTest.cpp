// The picture-in-picture controller stand-in: starting and stopping by hand and by itself, its
// possible-state observations, and its recording under calls from several threads.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/avkit/AVPictureInPictureController.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/uikit/UIApplication.h"

namespace platform::avkit {
namespace {

// The counters are atomic because the concurrency test below starts and stops one controller from
// four threads at once. Tests compare them only after the calls or threads concerned have
// finished.
class CountingDelegate : public AVPictureInPictureControllerDelegate {
public:
    void pictureInPictureControllerDidStartPictureInPicture(AVPictureInPictureController&) override { ++started; }
    void pictureInPictureControllerFailedToStartPictureInPicture(AVPictureInPictureController&,
                                                                const std::string&) override {
        ++failed;
    }
    void pictureInPictureControllerDidStopPictureInPicture(AVPictureInPictureController&) override { ++stopped; }
    std::atomic<int> started{0}, failed{0}, stopped{0};
};

class AVPictureInPictureControllerTest : public ::testing::Test {
protected:
    // The application object is shared by all tests, so one that ends early, between resigning and
    // becoming active again, would hand an inactive application to the next. The wait then lets
    // queued work finish while the fixture's layer and delegate still exist.
    void TearDown() override {
        if (uikit::UIApplication::shared().applicationState() != uikit::UIApplication::State::active) {
            uikit::UIApplication::shared().didBecomeActive();
        }
        ASSERT_TRUE(dispatch::DispatchQueue::waitUntilIdle());
    }

    // A controller over a layer that hangs in a layer tree (possible) or not.
    std::shared_ptr<AVPictureInPictureController> make(bool attached) {
        // All controllers of one test share the fixture's layer, and nothing takes it out of the
        // host again. A detached controller therefore has to be made and checked before the first
        // make(true).
        if (attached) host.addSublayer(layer);
        auto controller = AVPictureInPictureController::create(AVPictureInPictureControllerContentSource(layer, {}));
        controller->setDelegate(delegate);
        return controller;
    }

    uikit::CALayer host;
    std::shared_ptr<AVSampleBufferDisplayLayer> layer = std::make_shared<AVSampleBufferDisplayLayer>();
    // The counts add up over every controller made in the same test; each test gets a new fixture
    // and so starts again from zero.
    std::shared_ptr<CountingDelegate> delegate = std::make_shared<CountingDelegate>();
};

TEST_F(AVPictureInPictureControllerTest, StartsOnlyWhenPossibleAndStopsOnlyWhenActive) {
    auto detached = make(false);
    EXPECT_FALSE(detached->isPictureInPicturePossible());
    detached->startPictureInPicture();
    EXPECT_FALSE(detached->isPictureInPictureActive());
    EXPECT_EQ(delegate->failed, 1);
    detached->stopPictureInPicture();
    // A stop with no open window is silent: it neither reports a did-stop nor undoes the failure
    // counted above.
    EXPECT_EQ(delegate->stopped, 0);

    auto attached = make(true);
    EXPECT_TRUE(attached->isPictureInPicturePossible());
    attached->startPictureInPicture();
    attached->startPictureInPicture();  // already active: nothing more
    EXPECT_TRUE(attached->isPictureInPictureActive());
    EXPECT_EQ(delegate->started, 1);
    attached->stopPictureInPicture();
    EXPECT_FALSE(attached->isPictureInPictureActive());
    EXPECT_EQ(delegate->stopped, 1);
}

TEST_F(AVPictureInPictureControllerTest, StartsByItselfOnLeavingTheForegroundOnlyWhenAllowedAndPossible) {
    // Leaving the foreground may start the window only if both switches are on; each of the other
    // two rows turns off just one of them.
    const struct {
        bool automatic, possible, started;
    } cases[] = {{true, true, true}, {false, true, false}, {true, false, false}};
    for (const auto& c : cases) {
        auto controller = make(true);
        controller->setCanStartPictureInPictureAutomaticallyFromInline(c.automatic);
        // The value is set by hand after attaching, so the third case has a layer in a tree and is
        // still not possible.
        controller->setPictureInPicturePossible(c.possible);
        uikit::UIApplication::shared().willResignActive();
        // The start made on leaving the foreground may still be queued when willResignActive
        // returns, so the state is read only once the queues are idle.
        ASSERT_TRUE(dispatch::DispatchQueue::waitUntilIdle());
        EXPECT_EQ(controller->isPictureInPictureActive(), c.started) << c.automatic << c.possible;
        if (c.started) {
            // One local copy is searched, since begin and end must come from the same vector.
            auto records = controller->records();
            auto start = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.name == "didStart"; });
            ASSERT_NE(start, records.end());
            // The test does not run on the main thread, so it fetches that thread's id through a
            // sync onto the main queue and compares it with the one recorded for the start.
            EXPECT_EQ(start->thread, dispatch::DispatchQueue::main()->sync([] { return std::this_thread::get_id(); }));
        }
        // Each case has to begin in the foreground, or the next willResignActive would not be a
        // change of state.
        uikit::UIApplication::shared().didBecomeActive();
        ASSERT_TRUE(dispatch::DispatchQueue::waitUntilIdle());
    }
}

TEST_F(AVPictureInPictureControllerTest, ObserversHearTheInitialAndNewValuesUntilInvalidated) {
    auto controller = make(true);
    std::vector<std::pair<std::optional<bool>, std::optional<bool>>> heard;
    // With the initial option the handler is called during registration, with true as the new
    // value and no old one.
    auto observation = controller->observeIsPictureInPicturePossible(
        foundation::NSKeyValueObservingOptionInitial | foundation::NSKeyValueObservingOptionNew |
            foundation::NSKeyValueObservingOptionOld,
        [&](AVPictureInPictureController&, const foundation::NSKeyValueObservedChange<bool>& change) {
            heard.emplace_back(change.newValue, change.oldValue);
        });
    // Without the initial option nothing is heard at registration. The handler stores an empty
    // second value whatever the change carries, which tells its entries from those of the first
    // observer.
    auto newOnly = controller->observeIsPictureInPicturePossible(
        foundation::NSKeyValueObservingOptionNew,
        [&](AVPictureInPictureController&, const foundation::NSKeyValueObservedChange<bool>& change) {
            heard.emplace_back(change.newValue, std::nullopt);
        });
    controller->setPictureInPicturePossible(false);
    // The two observations end in different ways, one by invalidate and one by dropping its
    // handle; the change to true that follows must reach neither.
    observation->invalidate();
    newOnly.reset();
    controller->setPictureInPicturePossible(true);
    using Heard = std::pair<std::optional<bool>, std::optional<bool>>;
    // The initial call gives {true, none}; the change to false then reaches the observers in the
    // order they registered, as {false, true} and {false, none}.
    EXPECT_EQ(heard, (std::vector<Heard>{{true, std::nullopt}, {false, true}, {false, std::nullopt}}));
}

TEST_F(AVPictureInPictureControllerTest, ConcurrentStartsAndStopsKeepTheWindowAndItsRecordConsistent) {
    auto controller = make(true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // For the same i, threads 0 and 2 make the opposite call to threads 1 and 3, so
                // starts compete with stops. In all there are 400 of each.
                if ((i + t) % 2) {
                    controller->startPictureInPicture();
                } else {
                    controller->stopPictureInPicture();
                }
                (void)controller->records();
                (void)controller->isPictureInPictureActive();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Starts and stops alternate: every did-start is followed by its did-stop before the next start.
    int open = 0, starts = 0;
    // The variable open may only move between 0 and 1. Two starts in a row, or a stop without a
    // start, would mean that two threads acted on the same state.
    for (const auto& name : controller->recordNames()) {
        if (name == "didStart") {
            EXPECT_EQ(open, 0);
            ++open, ++starts;
        } else if (name == "didStop") {
            EXPECT_EQ(open, 1);
            --open;
        }
    }
    // A record that ends on a start must belong to a window that is still active, so state and
    // record have to change together.
    EXPECT_EQ(open, controller->isPictureInPictureActive() ? 1 : 0);
    EXPECT_EQ(delegate->started, starts);
    // The first start to get through finds no window open and must succeed; without this check an
    // empty record would pass the loop.
    EXPECT_GT(starts, 0);
}

}  // namespace
}  // namespace platform::avkit
