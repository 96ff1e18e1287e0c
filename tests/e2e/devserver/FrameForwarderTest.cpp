// The devserver's frame forwarding between layers of a simulcast track, with real libwebrtc sources
// and tracks (no connection): the layer chosen for a subscriber, and what stands in for it while
// it gives no frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <mutex>
#include <memory>
#include <optional>

#include "devserver/FrameForwarder.h"
#include "support/RawParticipant.h"

namespace pelorix::sdk {
namespace {

using namespace raw;
using platform::webrtc::RTCSize;
using platform::webrtc::RTCVideoSource;
using platform::webrtc::RTCVideoTrack;
using platform::webrtc::testing::SizeRecorder;

// The forwarder's clock in the tests that judge which layer flows: it moves only when the test
// moves it, so a frame counts as late only when the test means it to, however slowly the machine
// runs the test's steps.
class ManualClock {
public:
    devserver::FrameForwarder::Time now() const { return start_ + std::chrono::microseconds(elapsedUs_.load()); }
    void advance(std::chrono::microseconds by) { elapsedUs_ += by.count(); }
    devserver::FrameForwarder::Clock function() {
        return [this] { return now(); };
    }

private:
    const devserver::FrameForwarder::Time start_ = std::chrono::steady_clock::now();
    std::atomic<int64_t> elapsedUs_{0};
};

// One layer of a published track: a source and its track; the test gives it frames one at a time.
struct Layer {
    int width, height;
    std::shared_ptr<RTCVideoSource> source = WebRTCFactory::createVideoSource(false);
    std::shared_ptr<RTCVideoTrack> track = WebRTCFactory::createVideoTrack(source);
    std::shared_ptr<platform::webrtc::RTCVideoCapturer> capturer =
        std::make_shared<platform::webrtc::RTCVideoCapturer>(source);
    int sent = 0;
    bool flowing = false;  // gives a frame in each step of the test's clock
    void push() { source->capturer(capturer, platform::webrtc::testing::syntheticFrame(width, height, sent++)); }
};

class FrameForwarderTest : public ::testing::Test {
protected:
    void SetUp() override { output->add(recorder); }
    void TearDown() override {
        forwarder->setInput(nullptr);
        output->remove(recorder);
    }
    // The sizes the subscriber's source gave after the first frame `width` wide: all that wide.
    bool onlyAfter(double width) {
        auto sizes = recorder->sizes();
        auto first = std::find_if(sizes.begin(), sizes.end(), [&](const RTCSize& s) { return s.width == width; });
        return first != sizes.end() &&
               std::all_of(first, sizes.end(), [&](const RTCSize& s) { return s.width == width; });
    }
    // The sizes that came out since `mark` sizes had come: all `width` wide.
    bool onlySince(size_t mark, double width) {
        auto sizes = recorder->sizes();
        return std::all_of(sizes.begin() + static_cast<std::ptrdiff_t>(std::min(mark, sizes.size())), sizes.end(),
                           [&](const RTCSize& s) { return s.width == width; });
    }
    // One frame time of a 30 fps camera: each flowing layer gives a frame, then the clock moves on.
    void step() {
        for (auto* l : {&q, &h, &f}) {
            if (l->flowing) l->push();
        }
        clock.advance(std::chrono::milliseconds(33));
    }
    // Steps until `done` holds (at most `limit` steps, each waited for a moment to come out when it
    // forwards a frame); whether it came to hold, once what the steps handed on has come out.
    bool stepUntil(const std::function<bool()>& done, int limit = 200) {
        for (int i = 0; i < limit; ++i) {
            if (done()) return true;
            const auto before = forwarder->forwardedFrames();
            step();
            // A step forwards at most one frame: the one of the tap in charge when it ends. (A
            // frame handed on is counted once the forwarders' queue has run it.)
            (void)waitUntil([&] { return forwarder->forwardedFrames() > before; }, std::chrono::milliseconds(50));
        }
        return static_cast<bool>(waitUntil(done));
    }
    // `n` steps while one tap is in charge: each forwards its frame, waited for before the next.
    bool steps(int n) {
        for (int i = 0; i < n; ++i) {
            const int seen = recorder->frames();
            step();
            if (!waitUntil([&] { return recorder->frames() > seen; })) return false;
        }
        return true;
    }

    ManualClock clock;
    Layer q{320, 180}, h{640, 360}, f{1280, 720};
    std::shared_ptr<RTCVideoSource> target = WebRTCFactory::createVideoSource(false);
    std::shared_ptr<RTCVideoTrack> output = WebRTCFactory::createVideoTrack(target);
    std::shared_ptr<SizeRecorder> recorder = std::make_shared<SizeRecorder>(events());
    std::shared_ptr<devserver::FrameForwarder> forwarder =
        std::make_shared<devserver::FrameForwarder>(target, clock.function());
};

// The full layer is chosen; the publisher's small layers start first, then the full one.
TEST_F(FrameForwarderTest, TheBestFlowingLowerLayerStandsInUntilTheChosenLayerGivesFrames) {
    forwarder->setInput(f.track, {h.track, q.track});
    q.flowing = true;
    ASSERT_TRUE(steps(3)) << "nothing stood in for the silent layer";
    EXPECT_EQ(recorder->lastFrameSize().width, 320);
    EXPECT_FALSE(forwarder->inputStarted());

    // A better stand-in takes over, and the worse one no longer comes through.
    h.flowing = true;
    ASSERT_TRUE(stepUntil([&] { return recorder->lastFrameSize().width == 640; }));
    ASSERT_TRUE(steps(10));
    EXPECT_TRUE(onlyAfter(640));

    // The chosen layer starts: it alone comes through from then on.
    f.flowing = true;
    ASSERT_TRUE(stepUntil([&] { return forwarder->inputStarted(); }));
    ASSERT_TRUE(steps(10));
    EXPECT_TRUE(onlyAfter(1280));
    EXPECT_EQ(recorder->lastFrameSize().width, 1280);
}

// Switched to a layer that already flows, or cleared: no stand-in comes through.
TEST_F(FrameForwarderTest, AFlowingInputOrNoInputTakesNoStandIn) {
    q.flowing = h.flowing = true;
    step();
    forwarder->setInput(h.track, {q.track});
    ASSERT_TRUE(stepUntil([&] { return forwarder->inputStarted(); }));
    ASSERT_TRUE(steps(10));
    EXPECT_TRUE(onlyAfter(640)) << "the stand-in came through beside the flowing input";

    // The same input set again (a layer added to the track) keeps going as it was.
    forwarder->setInput(h.track, {q.track});
    EXPECT_TRUE(forwarder->inputStarted());

    // Cleared: nothing more comes out, whatever flows.
    forwarder->setInput(nullptr, {q.track});
    const auto stopped = forwarder->forwardedFrames();
    for (int i = 0; i < 10; ++i) step();
    EXPECT_FALSE(waitUntil([&] { return forwarder->forwardedFrames() > stopped + 1; }, std::chrono::milliseconds(300)));
}

// The chosen layer stops (its publisher paused it when its bandwidth estimate fell, as after a
// stall of the network): the best lower layer that flows stands in once the chosen one has given no
// frame for the stall time, until it comes back.
TEST_F(FrameForwarderTest, AChosenLayerThatStopsIsStoodInForUntilItFlowsAgain) {
    q.flowing = h.flowing = f.flowing = true;
    forwarder->setInput(f.track, {h.track, q.track});
    ASSERT_TRUE(stepUntil([&] { return forwarder->inputStarted(); }));
    ASSERT_TRUE(steps(10));
    EXPECT_EQ(recorder->lastFrameSize().width, 1280);
    EXPECT_FALSE(forwarder->standingIn());

    f.flowing = false;  // paused by the publisher
    // Within the stall time nothing stands in yet.
    const int kStallSteps = static_cast<int>(devserver::FrameForwarder::kStallSeconds / 0.033);
    size_t mark = recorder->sizes().size();
    for (int i = 0; i + 1 < kStallSteps; ++i) step();
    EXPECT_FALSE(waitUntil([&] { return recorder->lastFrameSize().width != 1280; }, std::chrono::milliseconds(200)))
        << "a stand-in came through while the chosen layer was not yet late";
    ASSERT_TRUE(stepUntil([&] { return recorder->lastFrameSize().width == 640; }, 5))
        << "nothing stood in for the stopped layer";
    EXPECT_TRUE(forwarder->standingIn());
    mark = recorder->sizes().size();
    ASSERT_TRUE(steps(10));
    EXPECT_TRUE(onlySince(mark, 640)) << "the worse stand-in came through beside the better one";

    // The better stand-in stops too: the next one takes over.
    h.flowing = false;
    ASSERT_TRUE(stepUntil([&] { return recorder->lastFrameSize().width == 320; }, kStallSteps + 5));

    // The chosen layer comes back: it alone comes through again.
    f.flowing = true;
    ASSERT_TRUE(stepUntil([&] { return recorder->lastFrameSize().width == 1280; }, 5));
    mark = recorder->sizes().size();
    ASSERT_TRUE(steps(10));
    EXPECT_TRUE(onlySince(mark, 1280));
    EXPECT_FALSE(forwarder->standingIn());
}

// Records the stamps of the frames it gets.
class StampRecorder : public platform::webrtc::RTCVideoRenderer {
public:
    void setSize(RTCSize) override {}
    void renderFrame(const std::optional<platform::webrtc::RTCVideoFrame>& frame) override {
        if (!frame) return;
        std::lock_guard lock(mutex_);
        stamps_.push_back(frame->timeStampNs());
    }
    std::vector<int64_t> stamps() {
        std::lock_guard lock(mutex_);
        return stamps_;
    }

private:
    std::mutex mutex_;
    std::vector<int64_t> stamps_;
};

// Decoded frames carry the time their receiver meant to show them, which jumps (seconds ahead
// after a stall) and differs between layers; the server's encoder drops every frame stamped no
// later than the last one. Forwarded frames are stamped with the time they are forwarded.
TEST_F(FrameForwarderTest, ForwardedFramesAreStampedWhenForwardedAndAlwaysLaterThanTheLast) {
    auto stamps = std::make_shared<StampRecorder>();
    output->add(stamps);
    forwarder->setInput(h.track, {q.track});
    auto capturer = std::make_shared<platform::webrtc::RTCVideoCapturer>(h.source);
    auto now = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    const int64_t second = 1'000'000'000;
    const int64_t before = now();
    // A frame meant for 4 s ahead, then frames meant for now, as after a stall.
    const int64_t given[] = {before + 4 * second, before, before + 1000, before + 2000, before + 3000};
    for (size_t i = 0; i < std::size(given); ++i) {
        auto frame = platform::webrtc::testing::syntheticFrame(640, 360, static_cast<int>(i));
        h.source->capturer(capturer, platform::webrtc::RTCVideoFrame(frame.buffer(), frame.rotation(), given[i]));
        ASSERT_TRUE(waitUntil([&] { return stamps->stamps().size() == i + 1; })) << "frame " << i << " was not forwarded";
    }
    const int64_t after = now();
    auto out = stamps->stamps();
    output->remove(stamps);
    for (size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(out[i], before);
        EXPECT_LE(out[i], after);
        if (i > 0) {
            EXPECT_GT(out[i], out[i - 1]);
        }
    }
}

// While nothing comes through, the forwarder keeps asking its layers for key frames (a received
// layer's decoder goes on only from one after frames were lost); not while frames come through.
TEST_F(FrameForwarderTest, KeyFramesAreAskedForWhileNothingComesThroughOnly) {
    forwarder->setInput(f.track, {h.track});
    // The forwarder looks every quarter second (of real time) whether frames came within the last
    // half second of its clock, and asks at most once a second of it.
    for (int asked = 1; asked <= 2; ++asked) {
        clock.advance(std::chrono::seconds(1));
        ASSERT_TRUE(waitUntil([&] { return forwarder->keyFrameRequests() >= static_cast<uint64_t>(asked); },
                              std::chrono::seconds(30)));
    }

    h.flowing = true;
    ASSERT_TRUE(steps(10));
    const auto asked = forwarder->keyFrameRequests();
    ASSERT_TRUE(steps(60));  // two seconds of frames
    EXPECT_LE(forwarder->keyFrameRequests(), asked + 1);
}

}  // namespace
}  // namespace pelorix::sdk
