/*
 * Drives a video view description through mount, update and unmount in a representable host, and
 * reads back what it reports through its bindings. Descriptions come from a HostState, whose
 * states supply the bindings. Frames are rendered by hand, and settle drains the dispatch queues
 * before results are read, since the reports arrive asynchronously. Two views of one track share
 * its dimensions but keep separate rendering flags.
 */
#include "Pelorix/DeclarativeUI/DeclarativeVideoView.h"

#include <gtest/gtest.h>

#include "Pelorix/Extensions/WebRTCFactory.h"
#include "Pelorix/Track/Remote/RemoteVideoTrack.h"
#include "platform/declarativeui/RepresentableHost.h"
#include "platform/declarativeui/State.h"
#include "platform/dispatch/DispatchQueue.h"
#include "support/ImageTestSupport.h"

namespace pelorix::sdk {
namespace {

using platform::declarativeui::RepresentableHost;
using platform::declarativeui::State;
using platform::dispatch::DispatchQueue;
using platform::webrtc::RTCVideoFrame;
using platform::webrtc::RTCVideoRotation;

// Checked at compile time, so a description type that no longer satisfies the concept breaks the
// build before a test can run.
static_assert(platform::declarativeui::UIViewRepresentable<DeclarativeVideoView>);

std::shared_ptr<RemoteVideoTrack> makeTrack() {
    auto source = WebRTCFactory::createVideoSource(false);
    return std::make_shared<RemoteVideoTrack>("remote", Track::Source::camera, WebRTCFactory::createVideoTrack(source));
}

// ASSERT_TRUE in a helper returns from the helper alone: a timed-out wait is recorded as a
// failure, but the calling test carries on.
void settle() { ASSERT_TRUE(DispatchQueue::waitUntilIdle()); }

// The host's view state: the three values the description reports into.
struct HostState {
    // The start values differ from what a fresh view reports, so true and 1x1 turning into false
    // and none shows that mounting wrote to both.
    State<bool> isRendering{true};
    State<std::optional<Dimensions>> dimensions{Dimensions(1, 1)};
    State<std::optional<TrackStats>> stats;

    DeclarativeVideoView describe(const std::shared_ptr<Track>& track, VideoView::LayoutMode mode) {
        // Repeated descriptions lead back to the same three states, so a test can swap the layout
        // mode without losing what was reported before.
        return DeclarativeVideoView(track, mode, VideoView::MirrorMode::off, false, isRendering.projectedValue(),
                                    dimensions.projectedValue(), stats.projectedValue());
    }
};

TEST(DeclarativeVideoViewTest, ReportsRenderingAndDimensionsThroughTheBindingsOverTheViewsLife) {
    auto track = makeTrack();
    HostState host;
    RepresentableHost<DeclarativeVideoView> framework(platform::uikit::CGRect(0, 0, 320, 180));
    auto view = framework.mount(host.describe(track, VideoView::LayoutMode::fill));
    settle();
    ASSERT_TRUE(view);
    // Creation reads a track without frames and statistics; the new view is not rendering.
    EXPECT_EQ(host.dimensions.wrappedValue(), std::nullopt);
    EXPECT_EQ(host.stats.wrappedValue().has_value(), false);
    EXPECT_FALSE(host.isRendering.wrappedValue());
    EXPECT_EQ(view->track(), track);
    EXPECT_EQ(view->frame().size, (platform::uikit::CGSize{320, 180}));

    // Frames: the track's dimension notice and the view's rendering notice reach the bindings.
    view->renderFrame(RTCVideoFrame(pelorix::test::makeQuadrantI420(640, 360), RTCVideoRotation::rotation0, 0));
    settle();
    EXPECT_EQ(host.dimensions.wrappedValue(), Dimensions(640, 360));
    EXPECT_TRUE(host.isRendering.wrappedValue());

    // A new description updates the same view and copies its flag again.
    const auto writesBefore = host.isRendering.renderRequests();
    framework.update(host.describe(track, VideoView::LayoutMode::fit));
    settle();
    EXPECT_EQ(framework.view(), view);
    EXPECT_EQ(view->layoutMode(), VideoView::LayoutMode::fit);
    EXPECT_EQ(view->mirrorMode(), VideoView::MirrorMode::off);
    // The flag is true before and after the update, so its value cannot show that it was written
    // again; the number of render requests can.
    EXPECT_GT(host.isRendering.renderRequests(), writesBefore);
    EXPECT_TRUE(host.isRendering.wrappedValue());

    // Dimensions that go away are written as none.
    view->renderFrame(std::nullopt);
    settle();
    EXPECT_EQ(host.dimensions.wrappedValue(), std::nullopt);

    framework.unmount();
    settle();
    EXPECT_EQ(view->track(), nullptr);
    // The test still holds the track, so an empty renderer list means that unmounting detached the
    // view, not that the track went away.
    EXPECT_TRUE(track->videoRenderers().empty());
}

TEST(DeclarativeVideoViewTest, TwoDescriptionsOfOneTrackKeepIndependentBindings) {
    auto track = makeTrack();
    HostState left, right;
    RepresentableHost<DeclarativeVideoView> leftHost, rightHost;
    auto leftView = leftHost.mount(left.describe(track, VideoView::LayoutMode::fill));
    auto rightView = rightHost.mount(right.describe(track, VideoView::LayoutMode::fit));
    settle();
    EXPECT_EQ(track->videoRenderers().size(), 2u);
    // The frame goes straight to the left view, so the right one can learn of it only through the
    // shared track.
    leftView->renderFrame(RTCVideoFrame(pelorix::test::makeQuadrantI420(320, 180), RTCVideoRotation::rotation0, 0));
    settle();
    EXPECT_TRUE(left.isRendering.wrappedValue());
    EXPECT_FALSE(right.isRendering.wrappedValue());
    // Both hear the track's new dimensions.
    EXPECT_EQ(left.dimensions.wrappedValue(), Dimensions(320, 180));
    EXPECT_EQ(right.dimensions.wrappedValue(), Dimensions(320, 180));
}

}  // namespace
}  // namespace pelorix::sdk
