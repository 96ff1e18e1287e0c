// The devserver's frame forwarding between layers of a simulcast track, with real libwebrtc sources
// and tracks (no connection): the layer chosen for a subscriber, and what stands in for it while
// it gives no frames.

#include <gtest/gtest.h>

#include <algorithm>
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
using platform::webrtc::testing::FramePump;
using platform::webrtc::testing::SizeRecorder;

// One layer of a published track: a source, its track, and a pump once it is started.
struct Layer {
    int width, height;
    std::shared_ptr<RTCVideoSource> source = WebRTCFactory::createVideoSource(false);
    std::shared_ptr<RTCVideoTrack> track = WebRTCFactory::createVideoTrack(source);
    std::unique_ptr<FramePump> pump;
    void start() { pump = std::make_unique<FramePump>(source, width, height); }
};

class FrameForwarderTest : public ::testing::Test {
protected:
    void SetUp() override { output->add(recorder); }
    void TearDown() override {
        for (auto* l : {&q, &h, &f}) l->pump.reset();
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
    // Waits until `n` more frames have come out.
    bool moreFrames(int n) {
        const int seen = recorder->frames();
        return waitUntil([&] { return recorder->frames() >= seen + n; });
    }

    Layer q{320, 180}, h{640, 360}, f{1280, 720};
    std::shared_ptr<RTCVideoSource> target = WebRTCFactory::createVideoSource(false);
    std::shared_ptr<RTCVideoTrack> output = WebRTCFactory::createVideoTrack(target);
    std::shared_ptr<SizeRecorder> recorder = std::make_shared<SizeRecorder>(events());
    std::shared_ptr<devserver::FrameForwarder> forwarder = std::make_shared<devserver::FrameForwarder>(target);
};

// The full layer is chosen; the publisher's small layers start first, then the full one.
TEST_F(FrameForwarderTest, TheBestFlowingLowerLayerStandsInUntilTheChosenLayerGivesFrames) {
    forwarder->setInput(f.track, {h.track, q.track});
    q.start();
    ASSERT_TRUE(waitUntil([&] { return recorder->frames() >= 3; })) << "nothing stood in for the silent layer";
    EXPECT_EQ(recorder->lastFrameSize().width, 320);
    EXPECT_FALSE(forwarder->inputStarted());

    // A better stand-in takes over, and the worse one no longer comes through.
    h.start();
    ASSERT_TRUE(waitUntil([&] { return recorder->lastFrameSize().width == 640; }));
    ASSERT_TRUE(moreFrames(10));
    EXPECT_TRUE(onlyAfter(640));

    // The chosen layer starts: it alone comes through from then on.
    f.start();
    ASSERT_TRUE(waitUntil([&] { return forwarder->inputStarted(); }));
    ASSERT_TRUE(moreFrames(10));
    EXPECT_TRUE(onlyAfter(1280));
    EXPECT_EQ(recorder->lastFrameSize().width, 1280);
}

// Switched to a layer that already flows, or cleared: no stand-in comes through.
TEST_F(FrameForwarderTest, AFlowingInputOrNoInputTakesNoStandIn) {
    q.start();
    h.start();
    forwarder->setInput(h.track, {q.track});
    ASSERT_TRUE(waitUntil([&] { return forwarder->inputStarted(); }));
    ASSERT_TRUE(moreFrames(10));
    EXPECT_TRUE(onlyAfter(640)) << "the stand-in came through beside the flowing input";

    // The same input set again (a layer added to the track) keeps going as it was.
    forwarder->setInput(h.track, {q.track});
    EXPECT_TRUE(forwarder->inputStarted());

    // Cleared: nothing more comes out, whatever flows.
    forwarder->setInput(nullptr, {q.track});
    const auto stopped = forwarder->forwardedFrames();
    EXPECT_FALSE(waitUntil([&] { return forwarder->forwardedFrames() > stopped + 1; }, std::chrono::milliseconds(300)));
}

// The chosen layer stops (its publisher paused it when its bandwidth estimate fell, as after a
// stall of the network): the best lower layer that flows stands in until it comes back.
TEST_F(FrameForwarderTest, AChosenLayerThatStopsIsStoodInForUntilItFlowsAgain) {
    q.start();
    h.start();
    f.start();
    forwarder->setInput(f.track, {h.track, q.track});
    ASSERT_TRUE(waitUntil([&] { return forwarder->inputStarted(); }));
    ASSERT_TRUE(moreFrames(10));
    EXPECT_EQ(recorder->lastFrameSize().width, 1280);
    EXPECT_FALSE(forwarder->standingIn());

    // The sizes that came out since `mark` sizes had come: all `width` wide.
    auto onlySince = [&](size_t mark, double width) {
        auto sizes = recorder->sizes();
        return std::all_of(sizes.begin() + static_cast<std::ptrdiff_t>(std::min(mark, sizes.size())), sizes.end(),
                           [&](const RTCSize& s) { return s.width == width; });
    };

    f.pump.reset();  // paused by the publisher
    ASSERT_TRUE(waitUntil([&] { return recorder->lastFrameSize().width == 640; }, std::chrono::seconds(30)))
        << "nothing stood in for the stopped layer";
    EXPECT_TRUE(forwarder->standingIn());
    size_t mark = recorder->sizes().size();
    ASSERT_TRUE(moreFrames(10));
    EXPECT_TRUE(onlySince(mark, 640)) << "the worse stand-in came through beside the better one";

    // The better stand-in stops too: the next one takes over.
    h.pump.reset();
    ASSERT_TRUE(waitUntil([&] { return recorder->lastFrameSize().width == 320; }, std::chrono::seconds(30)));

    // The chosen layer comes back: it alone comes through again.
    f.start();
    ASSERT_TRUE(waitUntil([&] { return recorder->lastFrameSize().width == 1280; }, std::chrono::seconds(30)));
    mark = recorder->sizes().size();
    ASSERT_TRUE(moreFrames(10));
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
    ASSERT_TRUE(waitUntil([&] { return forwarder->keyFrameRequests() >= 2; }, std::chrono::seconds(30)));

    h.start();
    ASSERT_TRUE(moreFrames(10));
    const auto asked = forwarder->keyFrameRequests();
    ASSERT_TRUE(moreFrames(30));  // two seconds of frames
    EXPECT_LE(forwarder->keyFrameRequests(), asked + 1);
}

}  // namespace
}  // namespace pelorix::sdk
