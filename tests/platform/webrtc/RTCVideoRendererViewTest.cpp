/*
 * Draws frames with four coloured quadrants into the video views and reads the pixels back, so a
 * wrong scale, crop, rotation or mirroring shows up as a wrong colour in a known corner. Views are
 * created, resized and given their content mode through onMain, while most frames are handed over
 * from the test's own thread or a separate render thread. The parameterised cases cover placement
 * by content mode and rotation. The single tests cover layer transforms, the rotation override,
 * redrawing of the kept frame, NV12 input and drawing during resizes.
 */
#include <gtest/gtest.h>

#include <libyuv/convert_from.h>

#include <atomic>
#include <thread>

#include "platform/webrtc/RTCEAGLVideoView.h"
#include "platform/webrtc/RTCMTLVideoView.h"
#include "platform/webrtc/RTCVideoFrame.h"
#include "support/ImageTestSupport.h"

namespace platform::webrtc {
namespace {

using namespace pelorix::test;
using platform::uikit::CGRect;
using platform::uikit::UIViewContentMode;

constexpr int kFrameW = 320, kFrameH = 180;

// The rotation travels only as a property of the frame: the pixels are laid out upright whatever
// it says, and w and h are the size before turning.
RTCVideoFrame quadrantFrame(RTCVideoRotation rotation = RTCVideoRotation::rotation0, int w = kFrameW, int h = kFrameH) {
    return RTCVideoFrame(makeQuadrantI420(w, h), rotation, 0);
}

// Where the picture should land in the view, and the colour of each of its quadrants there.
struct RenderCase {
    // Becomes the suffix of the test's name, so it has to be unique among the cases and hold only
    // letters, digits and underscores.
    const char* name;
    UIViewContentMode mode;
    RTCVideoRotation rotation;
    int viewW, viewH;
    CGRect picture;  // in view pixels, clipped to the view
    // Colours as seen in the view, after the frame's rotation has been applied.
    Quadrants expected;
    // Set where the fitted picture leaves part of the view uncovered. With it, the test also
    // requires zero alpha there.
    bool bands;      // transparent bands outside the picture
};

class RendererViewDrawingTest : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RendererViewDrawingTest, PutsEachQuadrantWhereModeAndRotationSay) {
    const auto& c = GetParam();
    auto view = onMain([&] {
        auto v = std::make_shared<RTCEAGLVideoView>(CGRect(0, 0, c.viewW, c.viewH));
        v->setContentMode(c.mode);
        return v;
    });
    view->renderFrame(quadrantFrame(c.rotation));  // on this thread, as from a render thread
    // Read straight after renderFrame with no wait, so the drawing has to be finished when that
    // call returns.
    auto image = view->currentImage();
    ASSERT_TRUE(image);
    // The image covers the whole view, bands included, which is why the picture's offset is needed
    // to find the quadrants.
    ASSERT_EQ(image->size(), (platform::uikit::CGSize{double(c.viewW), double(c.viewH)}));
    // Cases list whole pixels. Fitting 320x180 into 400x400 scales by 1.25 to 400x225, starting at
    // row 87.5, which is listed as 87.
    const int x = int(c.picture.origin.x), y = int(c.picture.origin.y);
    const int w = int(c.picture.size.width), h = int(c.picture.size.height);
    // The last two arguments pick column and row, so the order is top left, top right, bottom
    // left, bottom right.
    const Rgb got[4] = {quadrantMean(*image, x, y, w, h, 0, 0).color, quadrantMean(*image, x, y, w, h, 1, 0).color,
                        quadrantMean(*image, x, y, w, h, 0, 1).color, quadrantMean(*image, x, y, w, h, 1, 1).color};
    EXPECT_TRUE(got[0].near(c.expected.topLeft)) << got[0];
    EXPECT_TRUE(got[1].near(c.expected.topRight)) << got[1];
    EXPECT_TRUE(got[2].near(c.expected.bottomLeft)) << got[2];
    EXPECT_TRUE(got[3].near(c.expected.bottomRight)) << got[3];
    // The inset of two pixels keeps blended edges out of the mean. In fit_letterbox it reads rows
    // 89 to 310 of a picture that really spans 87.5 to 312.5.
    EXPECT_EQ(meanOf(*image, x + 2, y + 2, x + w - 2, y + h - 2).alpha, 255);
    if (c.bands) {
        // Letterbox bands above and below (or beside) the picture are transparent.
        if (y > 0) {
            // Stops before row y, so a row the picture half covers, such as row 87 in
            // fit_letterbox, does not count as band.
            EXPECT_EQ(meanOf(*image, 0, 0, c.viewW, y).alpha, 0);
        }
        if (x > 0) {
            // Same for columns: in fit_pillarbox the picture is about 177.8 wide and starts near
            // 111.1, so columns 0 to 110 must be empty.
            EXPECT_EQ(meanOf(*image, 0, 0, x, c.viewH).alpha, 0);
        }
    }
}

const Quadrants kUpright{kRed, kGreen, kBlue, kWhite};
// A quarter turn clockwise makes the left column the top row: blue from the bottom left lands top
// left, and red moves to the top right.
const Quadrants kQuarterCw{kBlue, kRed, kWhite, kGreen};
// A half turn exchanges opposite corners: red with white, green with blue.
const Quadrants kHalf{kWhite, kBlue, kGreen, kRed};
const Quadrants kQuarterCcw{kGreen, kWhite, kRed, kBlue};
// Aspect fill of 320x180 into 180x180 keeps the middle: the left half shows only the left
// quadrants' inner part, so the picture's quadrants are those of a 180x180 crop.
INSTANTIATE_TEST_SUITE_P(
    Cases, RendererViewDrawingTest,
    ::testing::Values(
        RenderCase{"same_size", UIViewContentMode::scaleAspectFit, RTCVideoRotation::rotation0, 320, 180,
                   CGRect(0, 0, 320, 180), kUpright, false},
        RenderCase{"fit_letterbox", UIViewContentMode::scaleAspectFit, RTCVideoRotation::rotation0, 400, 400,
                   CGRect(0, 87, 400, 225), kUpright, true},
        RenderCase{"fit_pillarbox", UIViewContentMode::scaleAspectFit, RTCVideoRotation::rotation0, 400, 100,
                   CGRect(111, 0, 178, 100), kUpright, true},
        RenderCase{"fill_crops_sides", UIViewContentMode::scaleAspectFill, RTCVideoRotation::rotation0, 180, 180,
                   CGRect(0, 0, 180, 180), kUpright, false},
        RenderCase{"stretch", UIViewContentMode::scaleToFill, RTCVideoRotation::rotation0, 100, 300,
                   CGRect(0, 0, 100, 300), kUpright, false},
        RenderCase{"rotation_90", UIViewContentMode::scaleAspectFit, RTCVideoRotation::rotation90, 180, 320,
                   CGRect(0, 0, 180, 320), kQuarterCw, false},
        RenderCase{"rotation_180", UIViewContentMode::scaleAspectFit, RTCVideoRotation::rotation180, 320, 180,
                   CGRect(0, 0, 320, 180), kHalf, false},
        RenderCase{"rotation_270", UIViewContentMode::scaleAspectFit, RTCVideoRotation::rotation270, 180, 320,
                   CGRect(0, 0, 180, 320), kQuarterCcw, false},
        RenderCase{"rotation_90_fit_in_landscape", UIViewContentMode::scaleAspectFit, RTCVideoRotation::rotation90, 400,
                   200, CGRect(143, 0, 113, 200), kQuarterCw, true},
        RenderCase{"rotation_270_fill", UIViewContentMode::scaleAspectFill, RTCVideoRotation::rotation270, 300, 300,
                   CGRect(0, 0, 300, 300), kQuarterCcw, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The transform sits on the layer and takes effect when the parent is drawn, so the test reads a
// snapshot of the root instead of the renderer's currentImage. The flip swaps the columns and
// leaves the rows: green, red above white, blue.
TEST(RendererViewTest, MirroringComesFromTheLayerTransformWhenDrawn) {
    auto image = onMain([] {
        auto root = std::make_shared<platform::uikit::UIView>(CGRect(0, 0, kFrameW, kFrameH));
        auto renderer = std::make_shared<RTCEAGLVideoView>(CGRect(0, 0, kFrameW, kFrameH));
        renderer->layer().setTransform(platform::uikit::CATransform3DMakeScale(-1, 1, 1));
        root->addSubview(renderer);
        renderer->renderFrame(quadrantFrame());
        return root->snapshotImage();
    });
    EXPECT_TRUE(quadrantMean(*image, 0, 0, kFrameW, kFrameH, 0, 0).color.near(kGreen));
    EXPECT_TRUE(quadrantMean(*image, 0, 0, kFrameW, kFrameH, 1, 0).color.near(kRed));
    EXPECT_TRUE(quadrantMean(*image, 0, 0, kFrameW, kFrameH, 0, 1).color.near(kWhite));
    EXPECT_TRUE(quadrantMean(*image, 0, 0, kFrameW, kFrameH, 1, 1).color.near(kBlue));
}

TEST(RendererViewTest, MetalViewRotationOverrideReplacesTheFrameRotation) {
    auto view = onMain([] { return RTCMTLVideoView::create(CGRect(0, 0, kFrameW, kFrameH)); });
    ASSERT_EQ(view->subviews().size(), 1u);
    EXPECT_TRUE(std::dynamic_pointer_cast<platform::metalkit::MTKView>(view->subviews()[0]));

    // Zero is a real override, distinct from nullopt: the frame says 180, yet red stays top left.
    // Had the frame's own rotation held, white would be there.
    view->setRotationOverride(0);
    view->renderFrame(quadrantFrame(RTCVideoRotation::rotation180));
    EXPECT_TRUE(quadrantMean(*view->currentImage(), 0, 0, kFrameW, kFrameH, 0, 0).color.near(kRed));

    // Setting the override redraws the last frame.
    view->setRotationOverride(180);
    EXPECT_TRUE(quadrantMean(*view->currentImage(), 0, 0, kFrameW, kFrameH, 0, 0).color.near(kWhite));
    EXPECT_EQ(view->rotationOverride(), 180);

    // A value that is no rotation leaves the frame's own.
    view->setRotationOverride(45);
    view->renderFrame(quadrantFrame(RTCVideoRotation::rotation0));
    // Red also shows that the earlier override of 180 is no longer applied, since that would put
    // white here.
    EXPECT_TRUE(quadrantMean(*view->currentImage(), 0, 0, kFrameW, kFrameH, 0, 0).color.near(kRed));
    view->setRotationOverride(std::nullopt);
    EXPECT_EQ(view->rotationOverride(), std::nullopt);
}

TEST(RendererViewTest, ResizingRedrawsTheLastFrameAndNoFrameClearsTheImage) {
    auto view = onMain([] { return std::make_shared<RTCEAGLVideoView>(); });
    view->renderFrame(quadrantFrame());
    EXPECT_EQ(view->currentImage(), nullptr);  // nothing to draw into at zero size
    // No new frame is pushed: the view has to have kept the one it could not draw at zero size.
    onMain([&] { view->setFrame(CGRect(0, 0, 160, 90)); });
    auto image = view->currentImage();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), (platform::uikit::CGSize{160, 90}));
    EXPECT_TRUE(quadrantMean(*image, 0, 0, 160, 90, 1, 1).color.near(kWhite));

    onMain([&] { view->setContentMode(UIViewContentMode::scaleAspectFit); view->setFrame(CGRect(0, 0, 160, 160)); });
    // Fitting 320x180 into 160x160 gives 160x90, leaving 35 clear rows above. Checking 30 stays
    // well inside them.
    EXPECT_EQ(meanOf(*view->currentImage(), 0, 0, 160, 30).alpha, 0);

    view->renderFrame(std::nullopt);
    EXPECT_EQ(view->currentImage(), nullptr);
    view->setSize({640, 480});
    // The reported size is held apart from the image, so it is kept even with no frame to show.
    EXPECT_EQ(view->lastReportedSize(), (RTCSize{640, 480}));
}

TEST(RendererViewTest, NV12FramesAreDrawnToo) {
    auto i420 = makeQuadrantI420(kFrameW, kFrameH);
    auto nv12 = RTCNV12Buffer::create(kFrameW, kFrameH);
    // Packs the separate U and V planes into one interleaved plane. Each buffer supplies its own
    // strides, as rows may be wider than the picture.
    libyuv::I420ToNV12(i420->dataY(), i420->strideY(), i420->dataU(), i420->strideU(), i420->dataV(), i420->strideV(),
                       nv12->mutableDataY(), nv12->strideY(), nv12->mutableDataUV(), nv12->strideUV(), kFrameW, kFrameH);
    auto view = onMain([] { return std::make_shared<RTCEAGLVideoView>(CGRect(0, 0, kFrameW, kFrameH)); });
    view->renderFrame(RTCVideoFrame(nv12, RTCVideoRotation::rotation0, 0));
    // Blue depends on the chroma order: with U and V swapped it would turn towards red.
    EXPECT_TRUE(quadrantMean(*view->currentImage(), 0, 0, kFrameW, kFrameH, 0, 1).color.near(kBlue));
}

TEST(RendererViewTest, FramesFromTheRenderThreadWhileTheMainQueueDrawsAndResizes) {
    auto root = onMain([] { return std::make_shared<platform::uikit::UIView>(CGRect(0, 0, 200, 200)); });
    auto view = onMain([&] {
        auto v = std::make_shared<RTCEAGLVideoView>(CGRect(0, 0, 200, 200));
        // The view must be in the root's tree, or the snapshots below would not draw it.
        root->addSubview(v);
        return v;
    });
    std::atomic<bool> stop{false};
    // Captures stop and view by reference, so the thread has to be joined before either goes out
    // of scope.
    std::thread render([&] {
        while (!stop) view->renderFrame(quadrantFrame());
    });
    // Keep drawing and resizing until the render thread has drawn a number of frames meanwhile.
    for (int i = 0; i < 30 || (view->framesDrawn() < 20 && i < 100000); ++i) {
        auto image = onMain([&] {
            // Widths run from 100 to 187 in steps of 3 and then start over, so each round changes
            // the size the render thread draws into.
            view->setFrame(CGRect(0, 0, 100 + i % 30 * 3, 200));
            return root->snapshotImage();
        });
        ASSERT_TRUE(image);
    }
    // Must come before join, because the thread loops until it sees the flag.
    stop = true;
    render.join();
    // Asks for more than 0, not 20, because the loop above can also end at its limit of 100000
    // rounds.
    EXPECT_GT(view->framesDrawn(), 0u);
}

}  // namespace
}  // namespace platform::webrtc
