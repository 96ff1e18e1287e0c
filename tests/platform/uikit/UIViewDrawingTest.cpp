/*
 * Draws small view trees into bitmaps and checks the colours that come out, then takes such
 * bitmaps through PNG coding and resizing. The view tests build their tree and take the snapshot
 * inside onMain, and measure the returned image on the test's own thread. Checks compare mean
 * colours over regions kept clear of edges where blending could blur the result, or single pixels
 * where an exact match is required. The four-coloured view serves both groups, since a swapped,
 * turned or missing quadrant shows up at once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>

#include "platform/uikit/CGContext.h"
#include "platform/uikit/UIImage.h"
#include "platform/uikit/UIView.h"
#include "support/ImageTestSupport.h"

namespace platform::uikit {
namespace {

using namespace pelorix::test;

// Rgb channels run from 0 to 255 and UIColor channels from 0 to 1, so 255 becomes 1; the result is
// opaque.
UIColor colorOf(const Rgb& c) { return {c.r / 255, c.g / 255, c.b / 255, 1}; }

// A view whose own content is four coloured quadrants.
class QuadrantView : public UIView {
public:
    using UIView::UIView;
    // Uses the size of the rectangle and not its origin: a 100 by 100 rectangle gives four 50 by
    // 50 squares, red and green above, blue and white below.
    void draw(CGRect rect) override {
        auto* context = UIGraphicsGetCurrentContext();
        const double w = rect.width() / 2, h = rect.height() / 2;
        context->fill(CGRect(0, 0, w, h), colorOf(kRed));
        context->fill(CGRect(w, 0, w, h), colorOf(kGreen));
        context->fill(CGRect(0, h, w, h), colorOf(kBlue));
        context->fill(CGRect(w, h, w, h), colorOf(kWhite));
    }
};

struct TransformCase {
    const char* name;
    CATransform3D transform;
    Quadrants expected;
};

class LayerTransformTest : public ::testing::TestWithParam<TransformCase> {};

// The view covers 50 to 150 in both directions of a 200 by 200 root. Mirroring it or turning it by
// quarters about its centre maps that square onto itself, so the same four regions can be measured
// for all the cases and only their colours change places.
TEST_P(LayerTransformTest, PutsEachQuadrantWhereTheTransformSays) {
    const auto& param = GetParam();
    auto image = onMain([&] {
        auto root = std::make_shared<UIView>(CGRect(0, 0, 200, 200));
        auto content = std::make_shared<QuadrantView>(CGRect(50, 50, 100, 100));
        content->layer().setTransform(param.transform);
        root->addSubview(content);
        return root->snapshotImage();
    });
    ASSERT_TRUE(image);
    EXPECT_TRUE(quadrantMean(*image, 50, 50, 100, 100, 0, 0).color.near(param.expected.topLeft)) << param.name;
    EXPECT_TRUE(quadrantMean(*image, 50, 50, 100, 100, 1, 0).color.near(param.expected.topRight)) << param.name;
    EXPECT_TRUE(quadrantMean(*image, 50, 50, 100, 100, 0, 1).color.near(param.expected.bottomLeft)) << param.name;
    EXPECT_TRUE(quadrantMean(*image, 50, 50, 100, 100, 1, 1).color.near(param.expected.bottomRight)) << param.name;
    // Outside the view: the black behind every snapshot.
    EXPECT_TRUE(meanOf(*image, 0, 0, 40, 40).color.near(kBlack, 1));
}

const double kQuarter = std::numbers::pi / 2;

// The colours are listed top left, top right, bottom left, bottom right. With y pointing down, a
// positive angle turns clockwise: the blue quadrant at the bottom left moves to the top left and
// the red one to the top right, which gives blue, red, white, green.
INSTANTIATE_TEST_SUITE_P(
    Transforms, LayerTransformTest,
    ::testing::Values(
        TransformCase{"identity", CATransform3DIdentity, {kRed, kGreen, kBlue, kWhite}},
        TransformCase{"mirror", CATransform3DMakeScale(-1, 1, 1), {kGreen, kRed, kWhite, kBlue}},
        TransformCase{"flip", CATransform3DMakeScale(1, -1, 1), {kBlue, kWhite, kRed, kGreen}},
        TransformCase{"quarter clockwise", CATransform3DMakeRotation(kQuarter, 0, 0, 1), {kBlue, kRed, kWhite, kGreen}},
        TransformCase{"half turn", CATransform3DMakeRotation(2 * kQuarter, 0, 0, 1), {kWhite, kBlue, kGreen, kRed}},
        TransformCase{"quarter counter-clockwise", CATransform3DMakeRotation(-kQuarter, 0, 0, 1),
                      {kGreen, kWhite, kRed, kBlue}}),
    [](const auto& info) {
        std::string name = info.param.name;
        // GoogleTest accepts only letters, digits and underscores in these names, so "half turn"
        // becomes "half_turn". The cast matters because isalnum is undefined for negative char
        // values.
        for (auto& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST(UIViewDrawingTest, StacksByZPositionThenOrderAndSkipsHiddenViews) {
    auto image = onMain([] {
        auto root = std::make_shared<UIView>(CGRect(0, 0, 90, 30));
        auto red = std::make_shared<UIView>(CGRect(0, 0, 90, 30));
        red->setBackgroundColor(colorOf(kRed));
        red->layer().setZPosition(1);  // above the later green one
        auto green = std::make_shared<UIView>(CGRect(30, 0, 60, 30));
        green->setBackgroundColor(colorOf(kGreen));
        auto hidden = std::make_shared<UIView>(CGRect(60, 0, 30, 30));
        hidden->setBackgroundColor(colorOf(kBlue));
        // With the highest position of the three, this view would cover the right third if hiding
        // did not take it out of the drawing.
        hidden->layer().setZPosition(2);
        hidden->setHidden(true);
        root->addSubview(red);
        root->addSubview(green);
        root->addSubview(hidden);
        return root->snapshotImage();
    });
    // Between 30 and 60 red and green overlap; green was added later, yet red wins through its z
    // position.
    EXPECT_TRUE(meanOf(*image, 35, 5, 55, 25).color.near(kRed, 1));
    // Between 60 and 90 all three views overlap, so blue here would mean that the hidden view was
    // drawn.
    EXPECT_TRUE(meanOf(*image, 65, 5, 85, 25).color.near(kRed, 1));
}

TEST(UIViewDrawingTest, AlphaBordersAndClippingShowAsOnScreen) {
    auto image = onMain([] {
        auto root = std::make_shared<UIView>(CGRect(0, 0, 100, 100));
        root->setBackgroundColor(colorOf(kWhite));
        // Half-transparent blue over white.
        auto veil = std::make_shared<UIView>(CGRect(0, 0, 50, 50));
        veil->setBackgroundColor(colorOf(kBlue));
        veil->setAlpha(0.5);
        root->addSubview(veil);
        // A clipping view whose child reaches beyond it.
        auto clip = std::make_shared<UIView>(CGRect(50, 50, 20, 20));
        clip->setClipsToBounds(true);
        // In the root's coordinates this child spans 50 to 100, but its clipping parent ends at
        // 70.
        auto big = std::make_shared<UIView>(CGRect(0, 0, 50, 50));
        big->setBackgroundColor(colorOf(kRed));
        clip->addSubview(big);
        root->addSubview(clip);
        // A green border of 3 points, drawn over the view's children.
        auto framed = std::make_shared<UIView>(CGRect(0, 60, 40, 40));
        auto inner = std::make_shared<UIView>(CGRect(0, 0, 40, 40));
        // The child fills its parent completely, so green can show at the edge only if the border
        // is painted after the children.
        inner->setBackgroundColor(colorOf(kBlack));
        framed->addSubview(inner);
        framed->layer().setBorderColor(colorOf(kGreen));
        framed->layer().setBorderWidth(3);
        root->addSubview(framed);
        return root->snapshotImage();
    });
    // Half of the white stays in red and green, 0.5 * 255 = 127.5, while blue remains full; the
    // tolerance takes up rounding.
    EXPECT_TRUE(meanOf(*image, 10, 10, 40, 40).color.near({127, 127, 255}, 3));
    EXPECT_TRUE(meanOf(*image, 52, 52, 68, 68).color.near(kRed, 1));
    EXPECT_TRUE(meanOf(*image, 72, 72, 95, 95).color.near(kWhite, 1));  // clipped away
    // The strip from 60 to 63 is exactly the border's width, so a thinner border would let black
    // into the mean.
    EXPECT_TRUE(meanOf(*image, 0, 60, 40, 63).color.near(kGreen, 1));
    EXPECT_TRUE(meanOf(*image, 10, 70, 30, 90).color.near(kBlack, 1));
}

TEST(UIImageTest, PNGRoundTripKeepsSizeAndPixels) {
    auto image = onMain([] {
        auto view = std::make_shared<QuadrantView>(CGRect(0, 0, 64, 48));
        return view->snapshotImage();
    });
    // The process id keeps test processes running side by side from sharing one file.
    auto path = (std::filesystem::temp_directory_path() / ("uiimage-test-" + std::to_string(::getpid()) + ".png")).string();
    std::string error;
    ASSERT_TRUE(image->writePNG(path, &error)) << error;
    auto back = UIImage::fromPNGFile(path, &error);
    // Removed before the assertion, so that a failed read does not leave the file behind.
    std::filesystem::remove(path);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->size(), (CGSize{64, 48}));
    for (int y = 0; y < 48; y += 7) {
        for (int x = 0; x < 64; x += 5) ASSERT_EQ(back->pixel(x, y), image->pixel(x, y)) << x << "," << y;
    }
    // PNG is lossless, hence no tolerance.
    EXPECT_TRUE(quadrantMean(*back, 0, 0, 64, 48, 1, 1).color.near(kWhite, 0));
}

TEST(UIImageTest, TranslucentPixelsSurviveTheRoundTrip) {
    auto pixels = platform::media::CVPixelBuffer::create(4, 4, platform::media::kCVPixelFormatType_32BGRA);
    // The buffer holds premultiplied colour, so half-transparent red is stored with a red byte of
    // about half strength.
    libyuv::ARGBRect(pixels->baseAddress(), static_cast<int>(pixels->bytesPerRow()), 0, 0, 4, 4,
                     UIColor{1, 0, 0, 0.5}.premultipliedBGRA());
    UIImage image(pixels);
    // Alpha sits in the top byte: 0.5 * 255 = 127.5, rounded up to 128.
    EXPECT_EQ(image.pixel(1, 1) >> 24, 128u);
    // Red reads as full 255 although it is stored premultiplied, so pixel() gives the colour with
    // the alpha divided out again.
    EXPECT_EQ((image.pixel(1, 1) >> 16) & 0xFF, 255u);
    auto back = UIImage::fromPNGData(image.pngData());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pixel(1, 1), image.pixel(1, 1));
}

TEST(UIImageTest, ResizedRedrawsTheWholeImageAtTheSizeAndScale) {
    auto image = onMain([] { return std::make_shared<QuadrantView>(CGRect(0, 0, 64, 48))->snapshotImage(); });
    ASSERT_TRUE(image);
    // The size is in points and the bitmap is size times scale: 40 by 30 at scale 2 makes 80 by 60
    // pixels.
    const struct {
        CGSize size;
        CGFloat scale;
        int pixelWidth, pixelHeight;
    } cases[] = {
        {{32, 24}, 1, 32, 24},   // down
        {{100, 30}, 1, 100, 30},  // up and stretched
        {{40, 30}, 2, 80, 60},    // two pixels per point
        {{20, 15}, 3, 60, 45},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size.width) + "x" + std::to_string(c.size.height) + "@" + std::to_string(c.scale));
        auto resized = image->resized(c.size, c.scale);
        ASSERT_TRUE(resized);
        EXPECT_EQ(resized->size(), c.size);
        EXPECT_EQ(resized->scale(), c.scale);
        ASSERT_EQ(resized->pixels()->width(), c.pixelWidth);
        ASSERT_EQ(resized->pixels()->height(), c.pixelHeight);
        // Every quadrant lands in the same place of the new bitmap: the image covers it all.
        EXPECT_TRUE(quadrantMean(*resized, 0, 0, c.pixelWidth, c.pixelHeight, 0, 0).color.near(kRed, 2));
        EXPECT_TRUE(quadrantMean(*resized, 0, 0, c.pixelWidth, c.pixelHeight, 1, 0).color.near(kGreen, 2));
        EXPECT_TRUE(quadrantMean(*resized, 0, 0, c.pixelWidth, c.pixelHeight, 0, 1).color.near(kBlue, 2));
        EXPECT_TRUE(quadrantMean(*resized, 0, 0, c.pixelWidth, c.pixelHeight, 1, 1).color.near(kWhite, 2));
        EXPECT_NEAR(meanOf(*resized, 0, 0, c.pixelWidth, c.pixelHeight).alpha, 255, 1) << "nothing left transparent";
    }
    // A size without area, or a scale that is zero or negative, gives no image at all rather than
    // an empty one.
    EXPECT_FALSE(image->resized({0, 10}, 1)) << "no pixels";
    EXPECT_FALSE(image->resized({10, 10}, 0)) << "no scale";
    EXPECT_FALSE(image->resized({10, 10}, -2));
}

TEST(UIImageTest, BadInputGivesAClearErrorAndNoImage) {
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
    };
    std::vector<Case> cases = {
        {"empty", {}},
        {"text", {'h', 'e', 'l', 'l', 'o'}},
        {"truncated signature", {0x89, 'P', 'N', 'G'}},
    };
    auto good = onMain([] { return std::make_shared<UIView>(CGRect(0, 0, 8, 8))->snapshotImage(); })->pngData();
    // Half of a valid file still has its whole signature, so this case gets past the check that
    // stops the shorter ones and must fail later in decoding.
    cases.push_back({"truncated image", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2)});
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(UIImage::fromPNGData(c.data, &error), nullptr) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
    std::string error;
    EXPECT_EQ(UIImage::fromPNGFile("/nonexistent/dir/x.png", &error), nullptr);
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
    // The uncut bytes do decode, which shows that the truncated case failed because of the cut.
    auto image = UIImage::fromPNGData(good);
    ASSERT_TRUE(image);
    EXPECT_FALSE(image->writePNG("/nonexistent/dir/x.png", &error));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

}  // namespace
}  // namespace platform::uikit
