// The video view: attach and detach, frame rendering, layout, mirroring, the watchdog, the debug
// overlay and what it draws.

#include "Pelorix/Views/VideoView.h"

#include "Pelorix/Types/Options/CameraCaptureOptions.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "Pelorix/Extensions/WebRTCFactory.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "Pelorix/Track/Remote/RemoteVideoTrack.h"
#include "Pelorix/Track/TrackInternals.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "support/BitmapTextReader.h"
#include "support/EventLog.h"
#include "support/ImageTestSupport.h"

namespace pelorix::sdk {
namespace {

using platform::dispatch::DispatchQueue;
using platform::uikit::CGRect;
using platform::uikit::CGSize;
using platform::webrtc::RTCVideoFrame;
using platform::webrtc::RTCVideoRotation;
using namespace pelorix::test;

// Nothing feeds the source: the tests here pass frames straight to the view's renderFrame. The
// track serves as the thing to attach to and as the holder of the dimensions and last frame that
// the view writes back.
std::shared_ptr<RemoteVideoTrack> makeTrack(const std::string& name = "remote") {
    auto source = WebRTCFactory::createVideoSource(false);
    return std::make_shared<RemoteVideoTrack>(name, Track::Source::camera, WebRTCFactory::createVideoTrack(source));
}

// The four quadrants differ in colour, so the pixels show whether a picture was flipped or moved.
// Width and height are those of the buffer before rotation: 1280 by 720 with rotation90 gives a
// track the dimensions 720x1280.
RTCVideoFrame frameOf(int w, int h, RTCVideoRotation rotation = RTCVideoRotation::rotation0) {
    return RTCVideoFrame(makeQuadrantI420(w, h), rotation, 0);
}

// Most effects of a call on the view are queued, so tests wait here before they read them. The
// assertion returns from this helper only: if the wait fails, the test is marked as failed but its
// body goes on.
void settle() { ASSERT_TRUE(DispatchQueue::waitUntilIdle()); }

// Listens to tracks and views with one object, so a single log holds both kinds of event as they
// arrive. The strings are what tests search for, such as "attach a" or "rendering true".
struct Recorder : TrackDelegate, VideoViewDelegate {
    pelorix::testing::EventLog<> log;
    void add(std::string e) { log.record(std::move(e)); }
    std::vector<std::string> take() { return log.take(); }
    // The name is reached through Track, so the callback casts to it. A reference cast throws
    // std::bad_cast if the object is not a Track as well.
    void trackDidAttach(VideoTrack& track, VideoView&) override { add("attach " + dynamic_cast<Track&>(track).name()); }
    void trackDidDetach(VideoTrack& track, VideoView&) override { add("detach " + dynamic_cast<Track&>(track).name()); }
    void videoViewDidUpdateIsRendering(VideoView&, bool r) override { add(std::string("rendering ") + (r ? "true" : "false")); }
    void videoViewDidUpdateSize(VideoView&, CGSize s) override {
        // The casts drop fractions: a width of 711.11 is logged as 711.
        add("size " + std::to_string(int(s.width)) + "x" + std::to_string(int(s.height)));
    }
};

class VideoViewTest : public ::testing::Test {
protected:
    // Views are created on the main queue. The lambda may hold the frame by reference because its
    // result is returned from here, so it has finished before the parameter goes away.
    std::shared_ptr<VideoView> makeView(CGRect frame) {
        return onMain([&] { return VideoView::create(frame); });
    }
    // GoogleTest builds a new fixture for each test, so no events carry over. It is shared so that
    // it can be cast to either delegate base when it is added.
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

// The expected rectangle is the renderer's frame in the view's coordinates, for a track of
// 1280x720. A negative origin means the picture sticks out of the view equally on both sides.
struct LayoutCase {
    const char* name;
    double viewW, viewH;
    VideoView::LayoutMode mode;
    CGRect expected;
};

class VideoViewLayoutTest : public VideoViewTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(VideoViewLayoutTest, PlacesTheRendererByModeAndReportsItsSize) {
    const auto& c = GetParam();
    auto view = makeView(CGRect(0, 0, c.viewW, c.viewH));
    auto track = makeTrack();
    // Set before the track is attached, so that the layout has an aspect ratio to work with
    // although no frame is ever rendered in this test.
    TrackInternals::set(*track, std::optional<Dimensions>(Dimensions(1280, 720)));
    view->setLayoutMode(c.mode);
    view->setTrack(track);
    settle();
    auto renderer = onMain([&] { return view->nativeRenderer(); });
    ASSERT_TRUE(renderer);
    auto frame = onMain([&] { return renderer->frame(); });
    EXPECT_NEAR(frame.origin.x, c.expected.origin.x, 1e-3);
    EXPECT_NEAR(frame.origin.y, c.expected.origin.y, 1e-3);
    EXPECT_NEAR(frame.size.width, c.expected.size.width, 1e-3);
    EXPECT_NEAR(frame.size.height, c.expected.size.height, 1e-3);
    EXPECT_TRUE(view->adaptiveStreamIsEnabled());
    // The reported size is the renderer's and not the view's: phone_fill reports a width of
    // 1185.78 for a view that is 375 wide.
    EXPECT_NEAR(view->adaptiveStreamSize().width, c.expected.size.width, 1e-6);
    EXPECT_NEAR(view->adaptiveStreamSize().height, c.expected.size.height, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VideoViewLayoutTest,
    ::testing::Values(LayoutCase{"square_fill", 400, 400, VideoView::LayoutMode::fill, CGRect(-155.5555556, 0, 711.1111111, 400)},
                      LayoutCase{"square_fit", 400, 400, VideoView::LayoutMode::fit, CGRect(0, 87.5, 400, 225)},
                      LayoutCase{"phone_fill", 375, 667, VideoView::LayoutMode::fill, CGRect(-405.3888889, 0, 1185.7777778, 667)},
                      LayoutCase{"phone_fit", 375, 667, VideoView::LayoutMode::fit, CGRect(0, 228.03125, 375, 210.9375)},
                      LayoutCase{"same_aspect_fill", 640, 360, VideoView::LayoutMode::fill, CGRect(0, 0, 640, 360)},
                      LayoutCase{"same_aspect_fit", 640, 360, VideoView::LayoutMode::fit, CGRect(0, 0, 640, 360)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VideoViewTest, AdaptiveStreamAnswersFollowLayoutAndHiddenAtOnce) {
    auto view = makeView(CGRect(0, 0, 400, 400));
    auto track = makeTrack();
    // Holds up the main queue until the promise is set, so the state before layout can be read
    // without a race. Waiting for idle queues has to come after set_value, since the blocked task
    // cannot finish earlier.
    std::promise<void> gate;
    DispatchQueue::main()->async([f = gate.get_future().share()] { f.wait(); });
    view->setTrack(track);
    EXPECT_FALSE(view->adaptiveStreamIsEnabled());  // not laid out yet
    EXPECT_EQ(view->adaptiveStreamSize(), (platform::webrtc::RTCSize{0, 0}));
    gate.set_value();
    settle();
    // Laid out before the first frame: enabled, size still zero.
    EXPECT_TRUE(view->adaptiveStreamIsEnabled());
    EXPECT_EQ(view->adaptiveStreamSize(), (platform::webrtc::RTCSize{0, 0}));
    // The frame brings the missing dimensions. No layout mode was set, so the 711.11x400 below
    // also shows that fill is the default.
    view->renderFrame(frameOf(1280, 720));
    settle();
    EXPECT_EQ(view->adaptiveStreamSize(), (platform::webrtc::RTCSize{711.1111111111111, 400}));

    view->setHidden(true);
    EXPECT_FALSE(view->adaptiveStreamIsEnabled());  // synchronously
    settle();
    // The qualified call reads the base class's own flag, which is checked only after the queues
    // have run, unlike the adaptive stream answer above.
    EXPECT_TRUE(onMain([&] { return view->UIView::isHidden(); }));
    EXPECT_EQ(onMain([&] { return view->nativeRenderer(); }), nullptr);
    // Hiding also takes the renderer off the track, so the track no longer delivers to it.
    EXPECT_TRUE(track->videoRenderers().empty());
}

TEST_F(VideoViewTest, AttachDetachAndReplacingTheTrack) {
    auto view = makeView(CGRect(0, 0, 320, 180));
    // The recorder listens to the view and to both tracks, so the log below mixes events from
    // three senders.
    view->add(std::static_pointer_cast<VideoViewDelegate>(recorder));
    auto a = makeTrack("a"), b = makeTrack("b");
    a->add(std::static_pointer_cast<TrackDelegate>(recorder));
    b->add(std::static_pointer_cast<TrackDelegate>(recorder));

    view->setTrack(a);
    settle();
    EXPECT_EQ(a->videoRenderers().size(), 1u);
    view->renderFrame(frameOf(320, 180));
    settle();
    EXPECT_TRUE(view->isRendering());
    EXPECT_TRUE(view->didRenderFirstFrame());

    // The same track again changes nothing.
    view->setTrack(a);
    // Read without waiting, because a change of track resets this flag before setTrack returns, as
    // the step with b shows.
    EXPECT_TRUE(view->didRenderFirstFrame());

    view->setTrack(b);
    EXPECT_FALSE(view->didRenderFirstFrame());
    EXPECT_FALSE(view->isRendering());
    settle();
    EXPECT_TRUE(a->videoRenderers().empty());
    EXPECT_EQ(b->videoRenderers().size(), 1u);
    auto events = recorder->take();
    // Gives the index of the first match, or the size of the log if the event is missing.
    auto pos = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
    // Each track's delegates hear it on that track's own queue: no order across the two tracks.
    EXPECT_LT(pos("attach a"), pos("detach a"));
    // Needed besides the order check: if "detach a" were missing, its position would be the log's
    // size and "attach a" would still come out as earlier.
    EXPECT_LT(pos("detach a"), static_cast<long>(events.size()));
    EXPECT_LT(pos("attach b"), static_cast<long>(events.size()));
    EXPECT_EQ(std::count(events.begin(), events.end(), "detach b"), 0);
    // The one true comes from the first frame and the one false from the change to b. Setting a
    // again added neither.
    EXPECT_EQ(std::count(events.begin(), events.end(), "rendering true"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "rendering false"), 1);

    // Disabled and enabled again: detached, then re-attached with a new renderer that shows the
    // track's last frame at once.
    view->renderFrame(frameOf(320, 180));
    settle();
    auto first = onMain([&] { return view->nativeRenderer(); });
    view->setEnabled(false);
    settle();
    EXPECT_EQ(onMain([&] { return view->nativeRenderer(); }), nullptr);
    view->setEnabled(true);
    settle();
    auto second = onMain([&] { return view->nativeRenderer(); });
    ASSERT_TRUE(second);
    EXPECT_NE(first, second);
    // No frame was passed to the view since it was enabled again, so a picture here can only come
    // from the frame the track kept.
    auto image = second->currentImage();
    ASSERT_TRUE(image);
    EXPECT_TRUE(quadrantMean(*image, 0, 0, 320, 180, 1, 1).color.near(kWhite));
}

// An override takes the place of the frame's own rotation and is not added to it: rotation90 with
// an override of rotation0 stays 1280x720.
struct FrameCase {
    const char* name;
    int w, h;
    RTCVideoRotation rotation;
    std::optional<RTCVideoRotation> override_;
    std::optional<Dimensions> expected;  // none: skipped, nothing changes
};

class VideoViewFrameTest : public VideoViewTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(VideoViewFrameTest, DimensionsFollowRotationAndTinyFramesAreSkipped) {
    const auto& c = GetParam();
    auto view = makeView(CGRect(0, 0, 200, 200));
    auto track = makeTrack();
    view->setTrack(track);
    view->setRotationOverride(c.override_);
    settle();
    view->renderFrame(frameOf(c.w, c.h, c.rotation));
    settle();
    // A new track has no dimensions, so in the skipped case an empty value means that nothing was
    // written.
    EXPECT_EQ(track->dimensions(), c.expected);
    EXPECT_EQ(view->isRendering(), c.expected.has_value());
    EXPECT_EQ(track->videoFrame().has_value(), c.expected.has_value());
}

// Quarter turns swap width and height, whether they come from the frame or from the override. The
// last case is only 4 pixels wide and counts as too small; where exactly the limit lies is not
// tested.
INSTANTIATE_TEST_SUITE_P(
    Cases, VideoViewFrameTest,
    ::testing::Values(FrameCase{"upright", 1280, 720, RTCVideoRotation::rotation0, std::nullopt, Dimensions(1280, 720)},
                      FrameCase{"rotated_90", 1280, 720, RTCVideoRotation::rotation90, std::nullopt, Dimensions(720, 1280)},
                      FrameCase{"rotated_270", 1280, 720, RTCVideoRotation::rotation270, std::nullopt, Dimensions(720, 1280)},
                      FrameCase{"override_0", 1280, 720, RTCVideoRotation::rotation90, RTCVideoRotation::rotation0,
                                Dimensions(1280, 720)},
                      FrameCase{"override_90", 1280, 720, RTCVideoRotation::rotation0, RTCVideoRotation::rotation90,
                                Dimensions(720, 1280)},
                      FrameCase{"too_narrow", 4, 720, RTCVideoRotation::rotation0, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VideoViewTest, ACallWithoutAFrameClearsTheTrackAndStillMarksRendering) {
    auto view = makeView(CGRect(0, 0, 200, 200));
    auto track = makeTrack();
    view->setTrack(track);
    settle();
    view->renderFrame(frameOf(640, 360));
    settle();
    // Makes sure there is something to clear, so that the empty value further down is a change and
    // not the starting state.
    ASSERT_TRUE(track->dimensions());
    view->renderFrame(std::nullopt);
    settle();
    EXPECT_EQ(track->dimensions(), std::nullopt);
    EXPECT_FALSE(track->videoFrame());
    // Rendering stays true although the track has just lost its dimensions and its last frame. The
    // two states are separate.
    EXPECT_TRUE(view->isRendering());
}

TEST_F(VideoViewTest, FramesForAViewWithoutTrackAreDropped) {
    auto view = makeView(CGRect(0, 0, 200, 200));
    // There is no setTrack before this call, so neither flag may change, even though the frame
    // itself is large enough to be shown.
    view->renderFrame(frameOf(640, 360));
    settle();
    EXPECT_FALSE(view->isRendering());
    EXPECT_FALSE(view->didRenderFirstFrame());
}

TEST_F(VideoViewTest, TheWatchdogClearsRenderingTwoSecondsAfterTheLastFrame) {
    // Time moves only through advance(), so the limit of two seconds can be approached from both
    // sides without real waiting.
    platform::dispatch::ScopedManualClock clock;
    auto view = makeView(CGRect(0, 0, 200, 200));
    view->add(std::static_pointer_cast<VideoViewDelegate>(recorder));
    auto track = makeTrack();
    view->setTrack(track);
    settle();
    view->renderFrame(frameOf(320, 180));
    settle();
    ASSERT_TRUE(view->isRendering());
    clock.advance(1.95);
    EXPECT_TRUE(view->isRendering());
    // Together 1.95 + 0.2 = 2.15 seconds since the frame, just past the limit; the check before
    // stood at 1.95, just short of it.
    clock.advance(0.2);
    EXPECT_FALSE(view->isRendering());
    clock.advance(1.0);  // suspended: nothing more
    // A new frame starts rendering again after the watchdog has fired, which accounts for the
    // second "rendering true" in the log.
    view->renderFrame(frameOf(320, 180));
    settle();
    EXPECT_TRUE(view->isRendering());
    auto events = recorder->take();
    // Size events come from layout and are beside the point here, so entries that start with
    // "size" are removed before the exact comparison.
    std::erase_if(events, [](const std::string& e) { return e.rfind("size", 0) == 0; });
    EXPECT_EQ(events, (std::vector<std::string>{"rendering true", "rendering false", "rendering true"}));
}

struct MirrorCase {
    const char* name;
    VideoView::MirrorMode mode;
    bool mirrored;
};

class VideoViewMirrorTest : public VideoViewTest, public ::testing::WithParamInterface<MirrorCase> {};

TEST_P(VideoViewMirrorTest, TheSnapshotShowsThePictureMirroredOrNot) {
    const auto& c = GetParam();
    auto view = makeView(CGRect(0, 0, 320, 180));
    auto track = makeTrack();
    view->setMirrorMode(c.mode);
    view->setTrack(track);
    settle();
    // The frame has the view's aspect ratio, so it fills the 320x180 snapshot without cropping and
    // the quadrants line up.
    view->renderFrame(frameOf(640, 360));
    settle();
    EXPECT_EQ(onMain([&] { return view->shouldMirror(); }), c.mirrored);
    auto image = onMain([&] { return view->snapshotImage(); });
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), (CGSize{320, 180}));
    const Rgb topLeft = quadrantMean(*image, 0, 0, 320, 180, 0, 0).color;
    const Rgb bottomRight = quadrantMean(*image, 0, 0, 320, 180, 1, 1).color;
    // Unmirrored, the picture is red and green on top, blue and white below. Mirroring swaps left
    // and right only, so green moves to the top left and blue to the bottom right.
    EXPECT_TRUE(topLeft.near(c.mirrored ? kGreen : kRed)) << topLeft;
    EXPECT_TRUE(bottomRight.near(c.mirrored ? kBlue : kWhite)) << bottomRight;
}

// The track in these cases is remote, so automatic means unmirrored here. Local camera tracks have
// their own test below.
INSTANTIATE_TEST_SUITE_P(Modes, VideoViewMirrorTest,
                         ::testing::Values(MirrorCase{"auto_remote", VideoView::MirrorMode::automatic, false},
                                           MirrorCase{"off", VideoView::MirrorMode::off, false},
                                           MirrorCase{"mirror", VideoView::MirrorMode::mirror, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VideoViewTest, AutomaticMirroringFollowsTheCameraPositionOfALocalCameraTrack) {
    using Position = platform::avfoundation::AVCaptureDevicePosition;
    // The first case leaves the camera options at their defaults, which count as the front camera.
    const struct {
        const char* name;
        std::shared_ptr<Track> track;
        bool mirrored;
    } cases[] = {
        {"front camera", LocalVideoTrack::createCameraTrack(std::nullopt, CameraCaptureOptions()), true},
        {"back camera",
         LocalVideoTrack::createCameraTrack(std::nullopt, CameraCaptureOptions().copyWith(Position::back)), false},
        {"remote track", makeTrack(), false},
    };
    for (const auto& c : cases) {
        auto view = makeView(CGRect(0, 0, 320, 180));
        view->setTrack(c.track);
        settle();
        // No mode has been set yet, so this also shows that automatic is the default. No frame is
        // needed either: the answer comes from the track.
        EXPECT_EQ(onMain([&] { return view->shouldMirror(); }), c.mirrored) << c.name;
        // Off wins over the automatic choice, so even the front camera is no longer mirrored.
        view->setMirrorMode(VideoView::MirrorMode::off);
        settle();
        EXPECT_FALSE(onMain([&] { return view->shouldMirror(); })) << c.name;
    }
}

TEST_F(VideoViewTest, DebugOverlayShowsItsEightLinesAndGoesAwayWhenOff) {
    auto view = makeView(CGRect(0, 0, 300, 200));
    auto track = makeTrack();
    view->setTrack(track);
    view->setDebugMode(true);
    settle();
    view->renderFrame(frameOf(1280, 720));
    settle();
    // Asks for another layout pass once the frame is in, so the overlay is read after a pass that
    // knows about the frame.
    onMain([&] { view->setNeedsLayout(); });
    settle();
    auto overlay = onMain([&] { return view->debugTextView(); });
    ASSERT_TRUE(overlay);
    // The hash differs from view to view, so the expected text is built from this view's own
    // value.
    const std::string hash = std::to_string(view->hashValue());
    EXPECT_EQ(overlay->text(), "#" + hash + "\nnil\n1280x720\nenabled: true\nfirstFrame: true\nisRendering: true\n"
                               "viewCount: 1\nFPS: 0\n");
    // Drawn over a black picture region it reads back the same; the border is green.
    auto image = onMain([&] {
        // Despite its name, the outer variable holds this root view. The snapshot is taken from it
        // only after the queues have settled.
        auto root = std::make_shared<platform::uikit::UIView>(CGRect(0, 0, 300, 200));
        root->setBackgroundColor(platform::uikit::UIColor::black());
        auto copy = std::make_shared<TextView>(CGRect(0, 0, 300, 200));
        copy->setText(overlay->text());
        root->addSubview(copy);
        return root;
    });
    settle();
    auto lines = readRightAligned(*onMain([&] { return image->snapshotImage(); }), 300, 0, 8, whiteInk);
    // Indexes count from zero, so 2 is the third line of the text and 6 the seventh.
    EXPECT_EQ(lines[2], "1280x720");
    EXPECT_EQ(lines[6], "viewCount: 1");
    auto snapshot = onMain([&] { return view->snapshotImage(); });
    EXPECT_TRUE(meanOf(*snapshot, 0, 100, 3, 110).color.near(kGreen, 140));
    // The colour tolerance of 140 is wide, so the green channel is also required to exceed 100.
    EXPECT_GT(meanOf(*snapshot, 0, 100, 3, 110).color.g, 100);

    view->setDebugMode(false);
    settle();
    EXPECT_EQ(onMain([&] { return view->debugTextView(); }), nullptr);
}

TEST_F(VideoViewTest, ASnapshotOfTheViewIsWrittenAsPNGAndReadsBack) {
    auto view = makeView(CGRect(0, 0, 320, 320));
    auto track = makeTrack();
    view->setLayoutMode(VideoView::LayoutMode::fit);
    view->setTrack(track);
    settle();
    view->renderFrame(frameOf(1280, 720));
    settle();
    auto image = onMain([&] { return view->snapshotImage(); });
    // TempDir() ends with a path separator, so the file name can be appended directly.
    const std::string path = ::testing::TempDir() + "videoview-snapshot.png";
    std::string error;
    ASSERT_TRUE(image->writePNG(path, &error)) << error;
    auto back = platform::uikit::UIImage::fromPNGFile(path, &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->size(), (CGSize{320, 320}));
    // Fit: the 16:9 picture is 180 points tall in the middle, black bands above and below.
    EXPECT_TRUE(meanOf(*back, 0, 0, 320, 60).color.near(kBlack, 1));
    // The picture is scaled by 320/1280 = 0.25 to 320x180, so its top edge is at (320 - 180) / 2 =
    // 70.
    EXPECT_TRUE(quadrantMean(*back, 0, 70, 320, 180, 0, 0).color.near(kRed));
    EXPECT_TRUE(quadrantMean(*back, 0, 70, 320, 180, 1, 1).color.near(kWhite));
}

}  // namespace
}  // namespace pelorix::sdk
