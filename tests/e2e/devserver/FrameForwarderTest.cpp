// The devserver's frame forwarding between layers of a simulcast track, with real libwebrtc sources
// and tracks (no connection): the layer chosen for a subscriber, and what stands in for it while
// it gives no frames.

#include <gtest/gtest.h>

#include <algorithm>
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

}  // namespace
}  // namespace pelorix::sdk
