#include "platform/coreimage/ImageBufferPool.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "platform/coreimage/CIFilter.h"
#include "platform/coreimage/CIImage.h"

namespace platform::coreimage {
namespace {

TEST(ImageBufferPool, FrameSizedImagesReuseTheBlocksOfEarlierOnesWithinTheBound) {
  installImageBufferPool();
  const size_t frameBytes = 1280 * 720 * 4;
  {
    cv::Mat first(720, 1280, CV_8UC4, cv::Scalar(1, 2, 3, 4));
    EXPECT_EQ(first.step[0], 1280u * 4);
  }
  const size_t cached = imageBufferPoolCachedBytes();
  EXPECT_GE(cached, frameBytes);
  {
    // A new image of that size takes the kept block; its pixels are its own.
    cv::Mat second(720, 1280, CV_8UC4, cv::Scalar(9, 9, 9, 9));
    EXPECT_EQ(imageBufferPoolCachedBytes(), cached - frameBytes);
    EXPECT_EQ(second.at<cv::Vec4b>(719, 1279), cv::Vec4b(9, 9, 9, 9));
  }
  // Many large images at once: what comes back is kept only up to the bound.
  {
    std::vector<cv::Mat> many;
    for (int i = 0; i < 40; ++i) many.emplace_back(1080, 1920, CV_8UC4, cv::Scalar(0));
  }
  EXPECT_LE(imageBufferPoolCachedBytes(), size_t{64} * 1024 * 1024);

  // A filter chain runs on pooled blocks and gives the same result as before.
  cv::Mat pixels(720, 1280, CV_8UC4, cv::Scalar(40, 80, 120, 255));
  auto image = CIImage::fromMat(pixels);
  ASSERT_TRUE(image);
  for (int round = 0; round < 3; ++round) {
    auto blurred = applyingFilter(*image, "CIGaussianBlur", {{"inputRadius", 30.0}});
    ASSERT_TRUE(blurred);
    EXPECT_EQ(blurred->pixels().at<cv::Vec4b>(360, 640), cv::Vec4b(40, 80, 120, 255));
  }
}

}  // namespace
}  // namespace platform::coreimage
