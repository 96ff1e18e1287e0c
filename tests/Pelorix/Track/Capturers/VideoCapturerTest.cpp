// The capturer base: capture state and its events, the dimensions waiter, the change rule of
// `dimensions`, and the small conversions of the hand-off.

#include <gtest/gtest.h>

#include "Pelorix/Extensions/CaptureHandOff.h"
#include "Pelorix/Track/Capturers/VideoCapturer.h"
#include "Pelorix/Types/Errors.h"
#include "Pelorix/Track/TrackTestSupport.h"

namespace pelorix::sdk {
namespace {

using testing::CapturerEvent;
using testing::RecordingCapturerDelegate;
using platform::webrtc::RTCVideoRotation;

// Exercises the capturer base class without a camera or screen behind it: the tests change its
// state and size directly and read the events an observer collects. Each test gets its own
// capturer and observer, joined in SetUp before the test body acts, so the recorded events start
// from nothing. Size waiters run on the capturer's queue and are affected by both size changes and
// stops. The conversion tests at the end are plain input and output tables that need no capturer.
class VideoCapturerTest : public ::testing::Test {
protected:
    void SetUp() override { capturer->add(observer); }
    // The limit of 30 is well above the 5 used by the waits in the tests, so the waiter's own
    // timeout does not get mixed up with the outcome under test.
    Promise<Dimensions> waitForSize() {
        return capturer->waitForDimensions(capturer->queue(), 30, [] { return TrackError::timedOut("no size"); });
    }

    // An empty delegate is enough, because no frames are handed on in these tests.
    std::shared_ptr<VideoCapturer> capturer = std::make_shared<VideoCapturer>(std::weak_ptr<platform::webrtc::RTCVideoCapturerDelegate>());
    std::shared_ptr<RecordingCapturerDelegate> observer = std::make_shared<RecordingCapturerDelegate>();
};

// The second start and the second stop resolve to false and add no event, so four calls leave
// exactly two events.
TEST_F(VideoCapturerTest, StartAndStopChangeTheStateOnceEachWithOneEvent) {
    EXPECT_TRUE(capturer->startCapture().wait(5));
    EXPECT_FALSE(capturer->startCapture().wait(5));
    EXPECT_EQ(capturer->captureState(), VideoCapturerState::started);
    EXPECT_TRUE(capturer->stopCapture().wait(5));
    EXPECT_FALSE(capturer->stopCapture().wait(5));
    auto events = observer->waitForCount(2);
    EXPECT_EQ(events, (std::vector<CapturerEvent>{{"state", std::nullopt, VideoCapturerState::started},
                                                  {"state", std::nullopt, VideoCapturerState::stopped}}));
}

// Having nothing to stop does not hinder a restart: the start part still takes place and decides
// the result.
TEST_F(VideoCapturerTest, RestartOfAStoppedCapturerStartsIt) {
    EXPECT_TRUE(capturer->restartCapture().wait(5));
    EXPECT_EQ(capturer->captureState(), VideoCapturerState::started);
}

// The first stop finds the capturer idle, reports false and keeps the waiter pending. After a
// start, the stop takes effect and rejects it.
TEST_F(VideoCapturerTest, EffectiveStopRejectsThePendingSizeWaiterAndAnIdleStopLeavesIt) {
    auto waiter = waitForSize();
    EXPECT_FALSE(capturer->stopCapture().wait(5));
    EXPECT_TRUE(waiter.isPending());
    capturer->startCapture().wait(5);
    capturer->stopCapture().wait(5);
    try {
        waiter.wait(5);
        FAIL() << "the waiter must fail";
    } catch (const InternalError& e) {
        // The kind tells this rejection from the timeout error the waiter was created with.
        EXPECT_EQ(e.kind(), InternalError::Kind::state);
        EXPECT_NE(std::string(e.what()).find("resetting pending promise"), std::string::npos);
    }
}

TEST_F(VideoCapturerTest, SizeChangesRaiseOneEventEachAndFeedTheWaiter) {
    auto waiter = waitForSize();
    capturer->setDimensions(Dimensions(640, 360));
    // Setting the same size again is no change and raises no event, which is why two events are
    // expected in all, not three.
    capturer->setDimensions(Dimensions(640, 360));
    EXPECT_EQ(waiter.wait(5), Dimensions(640, 360));
    EXPECT_EQ(waitForSize().wait(5), Dimensions(640, 360)) << "a later waiter is answered at once";
    capturer->setDimensions(std::nullopt);
    auto events = observer->waitForCount(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "dimensions");
    EXPECT_EQ(events[1].name, "dimensions");
    EXPECT_FALSE(events[1].dimensions) << "the event carries the size current when it runs";
    EXPECT_TRUE(waitForSize().isPending()) << "clearing the size resets the waiter";
}

// Sizes are rounded up to even and raised to at least 16: 1279 becomes 1280, and 0 or -5 becomes
// 16. The largest int is the exception and goes down to 2147483646, since rounding up would
// overflow.
TEST(CaptureConversionsTest, EncodeSafeSizesAreEvenAndAtLeastSixteen) {
    const struct {
        Dimensions in, out;
    } cases[] = {{{1279, 720}, {1280, 720}}, {{641, 361}, {642, 362}}, {{17, 15}, {18, 16}},
                 {{8, 8}, {16, 16}},         {{0, -5}, {16, 16}},      {{2147483647, 16}, {2147483646, 16}}};
    for (const auto& c : cases) EXPECT_EQ(toEncodeSafeDimensions(c.in), c.out) << c.in.description();
}

// Values outside 1 to 8, here 0 and 9, fall back to no rotation instead of failing.
TEST(CaptureConversionsTest, ImageOrientationsMapToRotations) {
    const struct {
        int64_t orientation;
        RTCVideoRotation rotation;
    } cases[] = {{1, RTCVideoRotation::rotation0},  {2, RTCVideoRotation::rotation0},  {3, RTCVideoRotation::rotation0},
                 {4, RTCVideoRotation::rotation0},  {5, RTCVideoRotation::rotation90}, {6, RTCVideoRotation::rotation270},
                 {7, RTCVideoRotation::rotation270}, {8, RTCVideoRotation::rotation90}, {0, RTCVideoRotation::rotation0},
                 {9, RTCVideoRotation::rotation0}};
    for (const auto& c : cases) EXPECT_EQ(toRTCRotation(c.orientation), c.rotation) << c.orientation;
}

// A raw value without a matching state gives an empty result, so callers have to check before
// using it.
TEST(CaptureConversionsTest, CapturerStateFromRawValue) {
    EXPECT_EQ(VideoCapturer::capturerStateFromRawValue(1), VideoCapturerState::started);
    EXPECT_FALSE(VideoCapturer::capturerStateFromRawValue(2));
}

}  // namespace
}  // namespace pelorix::sdk
