/*
 * Steps a display link with a manual clock and checks how many frames arrive, on which thread and
 * with what timing. Each test sets up the clock before the link, then moves time by hand and reads
 * the log. The log's callback holds a bare pointer to it, so the log is declared first and
 * outlives the link.
 */
#include "Pelorix/Support/iOSDisplayLink.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"

namespace pelorix::sdk {
namespace {

using platform::dispatch::DispatchQueue;
using platform::dispatch::ScopedManualClock;

struct FrameLog {
    std::mutex mutex;
    std::vector<DisplayLinkFrame> frames;
    bool onMain = true;
    DisplayLink::OnFrame callback() {
        return [this](const DisplayLinkFrame& f) {
            std::lock_guard lock(mutex);
            frames.push_back(f);
            // Once a frame arrives off the main thread, this stays false whatever follows.
            onMain = onMain && DispatchQueue::isMainThread();
        };
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return frames.size();
    }
};

TEST(iOSDisplayLinkTest, DeliversOneFramePerRefreshOnTheMainQueue) {
    ScopedManualClock clock;
    FrameLog log;
    auto link = std::make_unique<iOSDisplayLink>();
    EXPECT_FALSE(link->isPaused());
    link->setOnFrame(log.callback());
    // Three periods take 0.05 s; the extra millisecond absorbs rounding and stays short of the
    // fourth refresh at about 0.067 s.
    clock.advance(3.0 / 60 + 0.001);
    ASSERT_EQ(log.count(), 3u);
    EXPECT_TRUE(log.onMain);
    EXPECT_DOUBLE_EQ(log.frames[0].duration, 1.0 / 60);
    EXPECT_NEAR(log.frames[1].timestamp - log.frames[0].timestamp, 1.0 / 60, 1e-9);
    EXPECT_TRUE(link->onFrame());
}

TEST(iOSDisplayLinkTest, NothingWithoutACallbackWhilePausedOrAfterDestruction) {
    ScopedManualClock clock;
    FrameLog log;
    auto link = std::make_unique<iOSDisplayLink>();
    clock.advance(0.1);  // no callback set: nothing to deliver
    link->setOnFrame(log.callback());
    link->setPaused(true);
    EXPECT_TRUE(link->isPaused());
    clock.advance(0.1);
    EXPECT_EQ(log.count(), 0u);
    link->setPaused(false);
    clock.advance(1.0 / 60 + 0.001);
    EXPECT_EQ(log.count(), 1u);
    link.reset();
    clock.advance(0.5);
    EXPECT_EQ(log.count(), 1u);
}

}  // namespace
}  // namespace pelorix::sdk
