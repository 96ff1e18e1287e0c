// The named filters' pixel behaviour where the blur pipeline relies on it: borders of a clamped and
// an unclamped blur (direct and at reduced size), the masked blend with hard, soft and smaller
// masks, and filters that cannot run.

#include "platform/coreimage/CIFilter.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

namespace platform::coreimage {
namespace {

// Makes an opaque image with the same grey in all three colour channels, so a test may read any
// one of them.
CIImage flat(int width, int height, uint8_t grey) {
  return *CIImage::fromMat(cv::Mat(height, width, CV_8UC4, cv::Scalar(grey, grey, grey, 255)));
}

TEST(CIFilterTest, ClampedBlurKeepsFlatEdgesAndUnclampedFadesThem) {
  for (double radius : {3.0, 30.0}) {
    SCOPED_TRACE(radius);
    const CIImage image = flat(320, 180, 200);
    // Clamping repeats the edge pixels outwards without end, so the blur finds 200 on both sides
    // of the border. The result is still cut to the size of the original image.
    const auto clamped = applyingFilter(image.clampedToExtent(), "CIGaussianBlur", {{"inputRadius", radius}});
    const auto open = applyingFilter(image, "CIGaussianBlur", {{"inputRadius", radius}});
    ASSERT_TRUE(clamped && open);
    EXPECT_EQ(clamped->extent(), image.extent());
    for (const cv::Point p : {cv::Point(0, 0), cv::Point(319, 179), cv::Point(160, 90)}) {
      EXPECT_NEAR(clamped->pixels().at<cv::Vec4b>(p)[0], 200, 2);
    }
    // At a corner only about a quarter of the blur's weight falls inside the image and the rest on
    // empty space, giving roughly 50, well below 120.
    EXPECT_LT(open->pixels().at<cv::Vec4b>(0, 0)[0], 120);
    // The centre, at row 90 and column 160, is 90 pixels from the nearest edge, three times the
    // larger radius, so the fade hardly reaches it.
    EXPECT_NEAR(open->pixels().at<cv::Vec4b>(90, 160)[0], 200, 2);
  }
}

TEST(CIFilterTest, BlendTakesTheInputWhereTheMaskIsWhite) {
  const CIImage input = flat(100, 50, 250);
  const CIImage background = flat(100, 50, 10);
  // The mask weighs input against background: 128 gives 250 * 128 / 255 + 10 * 127 / 255, about
  // 130. The 40 pixel wide mask covers x = 10 but not x = 90, where the background shows. In a
  // float mask 1.0 is white.
  const struct {
    const char* name;
    cv::Mat mask;
    int left, right;  // expected grey at x = 10 and x = 90
  } cases[] = {
      {"hard mask, left half white", [] {
         cv::Mat m(50, 100, CV_8U, cv::Scalar(0));
         m.colRange(0, 50).setTo(255);
         return m;
       }(), 250, 10},
      {"soft mask", cv::Mat(50, 100, CV_8U, cv::Scalar(128)), 130, 130},
      {"mask smaller than the image: black beyond it", cv::Mat(50, 40, CV_8U, cv::Scalar(255)), 250, 10},
      {"float mask", cv::Mat(50, 100, CV_32F, cv::Scalar(1.0)), 250, 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = applyingFilter(input, "CIBlendWithMask",
                                    {{kCIInputBackgroundImageKey, background}, {kCIInputMaskImageKey, *CIImage::fromMat(c.mask)}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->extent(), input.extent());
    EXPECT_NEAR(out->pixels().at<cv::Vec4b>(25, 10)[1], c.left, 2);
    EXPECT_NEAR(out->pixels().at<cv::Vec4b>(25, 90)[1], c.right, 2);
  }
}

TEST(CIFilterTest, UnknownFiltersAndMissingInputsGiveNothing) {
  const CIImage image = flat(16, 16, 100);
  EXPECT_FALSE(CIFilter::filterWithName("CIUnknownFilter"));
  EXPECT_FALSE(applyingFilter(image, "CIUnknownFilter"));
  EXPECT_FALSE(applyingFilter(image, "CIBlendWithMask", {{kCIInputMaskImageKey, image}}));  // no background
  // Scales of zero and of a billion both give an empty result, not an exception or a huge
  // allocation.
  EXPECT_FALSE(applyingFilter(image, "CIBicubicScaleTransform", {{"inputScale", 0.0}}));
  EXPECT_FALSE(applyingFilter(image, "CIBicubicScaleTransform", {{"inputScale", 1e9}}));
  auto filter = CIFilter::filterWithName("CIGammaAdjust");
  ASSERT_TRUE(filter);
  // The filter's name is known, so creating it succeeds; the absent input shows only when the
  // output is asked for.
  EXPECT_FALSE(filter->outputImage());  // no input image
}

TEST(CIFilterTest, GammaAndThresholdOnEightBitValues) {
  const CIImage image = flat(8, 8, 64);
  const auto brighter = applyingFilter(image, "CIGammaAdjust", {{"inputPower", 0.5}});
  ASSERT_TRUE(brighter);
  EXPECT_NEAR(brighter->pixels().at<cv::Vec4b>(0, 0)[0], 128, 1);  // sqrt(64/255) * 255
  EXPECT_EQ(brighter->pixels().at<cv::Vec4b>(0, 0)[3], 255);       // alpha stays
  // The grey of 64 is 0.25 of full scale and falls below 0.3, while the brightened 128 is 0.5 and
  // lies above it. The result is a mask with one channel, either 0 or 255.
  const auto low = applyingFilter(image, "CIColorThreshold", {{"inputThreshold", 0.3}});
  const auto high = applyingFilter(*brighter, "CIColorThreshold", {{"inputThreshold", 0.3}});
  ASSERT_TRUE(low && high);
  EXPECT_EQ(low->pixels().type(), CV_8UC1);
  EXPECT_EQ(low->pixels().at<uint8_t>(0, 0), 0);
  EXPECT_EQ(high->pixels().at<uint8_t>(0, 0), 255);
}

}  // namespace
}  // namespace platform::coreimage
