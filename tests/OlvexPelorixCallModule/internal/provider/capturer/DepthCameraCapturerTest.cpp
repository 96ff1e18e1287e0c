// The camera pipeline's device choice and its three routes, fed by the session's frame injector:
// the depth-mask blur (measured by the high-frequency energy of the near and far regions), the
// mask chain and its scale, the filter switch on every route, and person segmentation with fixed
// masks and with failures.

#include "OlvexPelorixCallModule/internal/provider/capturer/DepthCameraCapturer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <set>

#include "OlvexPelorixCallModule/internal/provider/capturer/BackgroundBlur.h"
#include "OlvexPelorixCallModule/internal/provider/capturer/CaptureTestSupport.h"
#include "platform/coreimage/CIFilter.h"
#include "platform/avfoundation/AVError.h"
#include "platform/avfoundation/ScopedAVCaptureDeviceCatalog.h"
#include "platform/avfoundation/SyntheticScene.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/uikit/UIDevice.h"
#include "platform/vision/VNPersonSegmenter.h"
#include "support/LogCapture.h"
#include "support/PngWriter.h"

namespace olvex::callmodule {
namespace {

using namespace platform::avfoundation;
using platform::coreimage::CIImage;
using platform::dispatch::DispatchQueue;
using platform::media::CVPixelBuffer;
using platform::vision::ScopedVNPersonSegmenter;
using platform::vision::VNPersonSegmenter;
using testing::FrameSink;
using testing::makeCamera;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr auto kBGRA = platform::media::kCVPixelFormatType_32BGRA;

std::string textOf(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

enum class Route { none, depth, plain };

Route routeOf(const DepthCameraCapturer& capturer) {
  auto video = capturer.videoOutput();
  if (!video) return Route::none;
  if (video->sampleBufferDelegate()) return Route::plain;
  if (video->synchronizer() && capturer.dataOutputSynchronizer()) return Route::depth;
  return Route::none;
}

TEST(DepthCameraCapturerTest, ChoosesTheCameraAndRouteForEachCatalogue) {
  const auto back = makeCamera("back.wide", AVCaptureDevicePosition::back, false);
  const auto frontDepth = makeCamera("front.truedepth", AVCaptureDevicePosition::front, true);
  const auto frontWide = makeCamera("front.wide", AVCaptureDevicePosition::front, false);
  const auto lockError = AVError::make(AVError::Code::unknown, "Camera is locked by another client");
  const auto startError = AVError::make(AVError::Code::deviceNotAvailable, "Camera in use");

  const struct Case {
    const char* name;
    std::vector<std::shared_ptr<AVCaptureDevice>> catalogue;
    std::shared_ptr<AVCaptureDevice> lockFails;
    std::shared_ptr<AVCaptureDevice> startFails;
    AVCaptureDevicePosition position;
    std::shared_ptr<AVCaptureDevice> camera;
    Route route;
    bool segmentation;
    std::string error;
    bool segmentationFromStart = false;
  } cases[] = {
      {"TrueDepth front", {back, frontDepth}, {}, {}, AVCaptureDevicePosition::front, frontDepth, Route::depth, false, ""},
      {"TrueDepth phone, back", {back, frontDepth}, {}, {}, AVCaptureDevicePosition::back, back, Route::plain, false, ""},
      {"wide-only front", {back, frontWide}, {}, {}, AVCaptureDevicePosition::front, frontWide, Route::plain, true, ""},
      {"wide-only back", {back, frontWide}, {}, {}, AVCaptureDevicePosition::back, back, Route::plain, false, ""},
      {"no back camera", {frontDepth}, {}, {}, AVCaptureDevicePosition::back, frontDepth, Route::plain, false, ""},
      {"no camera at all", {}, {}, {}, AVCaptureDevicePosition::front, nullptr, Route::none, true, "Camera not found"},
      {"depth lock fails", {back, frontDepth}, frontDepth, {}, AVCaptureDevicePosition::front, frontDepth, Route::none, false,
       "Camera is locked by another client"},
      {"plain lock fails", {back, frontDepth}, back, {}, AVCaptureDevicePosition::back, back, Route::none, false, ""},
      {"input cannot be made", {back, frontDepth}, {}, frontDepth, AVCaptureDevicePosition::front, frontDepth, Route::none,
       false, "Camera in use"},
      {"TrueDepth front, segmentation asked from the start", {back, frontDepth}, {}, {}, AVCaptureDevicePosition::front,
       frontDepth, Route::plain, true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedAVCaptureDeviceCatalog catalogue(c.catalogue);
    if (c.startFails) catalogue.setStartError(c.startFails, startError);
    for (const auto& device : c.catalogue) device->setLockError(device == c.lockFails ? lockError : nullptr);

    auto capturer = DepthCameraCapturer::create(AVCaptureSessionPreset1280x720, c.segmentationFromStart);
    const auto error = capturer->configureCaptureSession(c.position);
    EXPECT_EQ(textOf(error), c.error);
    EXPECT_EQ(capturer->camera(), c.camera);
    EXPECT_EQ(capturer->cameraPosition(), c.position);
    EXPECT_EQ(routeOf(*capturer), c.route);
    EXPECT_EQ(capturer->segmenationFilter() != nullptr, c.segmentation);
    if (c.route == Route::depth) {
      EXPECT_EQ(capturer->session()->outputs().size(), 3u);
      EXPECT_TRUE(capturer->depthOutput()->isFilteringEnabled());
      EXPECT_EQ(capturer->metadataOutput()->metadataObjectTypes(), std::vector<std::string>{AVMetadataObjectTypeFace});
      // The video rate is capped at the depth format's first range (30 fps).
      EXPECT_NEAR(c.camera->activeVideoMinFrameDuration().seconds(), 1.0 / 30, 1e-4);
    }
    if (!error && c.camera) {
      EXPECT_EQ(capturer->session()->sessionPreset(), AVCaptureSessionPreset1280x720);
      EXPECT_EQ(capturer->videoConnection()->videoOrientation(), AVCaptureVideoOrientation::portrait);
    }
    for (const auto& device : c.catalogue) device->setLockError(nullptr);
  }
}

TEST(DepthCameraCapturerTest, StartFailsWithoutCameraAndDoesNotRunTheSession) {
  ScopedAVCaptureDeviceCatalog catalogue({});
  auto capturer = DepthCameraCapturer::create(AVCaptureSessionPreset640x480, false);
  EXPECT_EQ(textOf(capturer->start()), "Camera not found");
  ASSERT_TRUE(DispatchQueue::waitUntilIdle(5));
  EXPECT_FALSE(capturer->session()->isRunning());
}

// A capturer configured on the default catalogue's camera at `position`, frames recorded.
struct Pipeline {
  explicit Pipeline(AVCaptureDevicePosition position, FilterType filter) {
    capturer = DepthCameraCapturer::create(AVCaptureSessionPreset1280x720, false);
    capturer->setDidCapture(sink.callback());
    capturer->setFilter(filter);
    EXPECT_FALSE(capturer->configureCaptureSession(position));
  }
  // Injects the frame and waits until the data queue (and the main queue) have handled it.
  void inject(const AVCaptureFrame& frame) {
    capturer->session()->deliver(frame);
    capturer->dataOutputQueue()->sync([] {});
    DispatchQueue::main()->sync([] {});
  }
  FrameSink sink;
  std::shared_ptr<DepthCameraCapturer> capturer;
};

// The scene with its checkerboard behind the figure, and a depth map that puts the left third of
// the frame near the camera; the regions to measure keep away from the figure and the mask's edge.
struct NearLeftThird {
  NearLeftThird() {
    SyntheticScene scene(kWidth, kHeight);
    video = scene.pixelBuffer(0, kBGRA);
    depth = testing::makeDepthMap(kWidth / 2, kHeight / 2, [](int x, int) { return x < kWidth / 6; });
    cv::Mat figure(kHeight, kWidth, CV_8U, cv::Scalar(0));
    const auto layout = scene.layout(0);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        if (layout.containsForeground(x + 0.5, y + 0.5)) figure.at<uint8_t>(y, x) = 255;
      }
    }
    cv::dilate(figure, figure, cv::Mat(), cv::Point(-1, -1), 40);
    near = cv::Mat(kHeight, kWidth, CV_8U, cv::Scalar(0));
    far = cv::Mat(kHeight, kWidth, CV_8U, cv::Scalar(0));
    near(cv::Rect(0, 0, kWidth / 3 - 20, kHeight)).setTo(255);
    far(cv::Rect(kWidth / 3 + 20, 0, kWidth - kWidth / 3 - 20, kHeight)).setTo(255);
    near.setTo(0, figure);
    far.setTo(0, figure);
  }
  std::shared_ptr<CVPixelBuffer> video;
  std::shared_ptr<CVPixelBuffer> depth;
  cv::Mat near, far;
};

TEST(DepthCameraCapturerTest, DepthBlurKeepsTheNearRegionSharpAndBlursTheBackground) {
  NearLeftThird scene;
  Pipeline pipeline(AVCaptureDevicePosition::front, FilterType::blur);
  pipeline.inject({.video = scene.video, .depth = scene.depth});
  const auto frames = pipeline.sink.waitForCount(1);
  ASSERT_EQ(frames.size(), 1u);
  const auto& out = *frames[0];
  ASSERT_EQ(out.width(), kWidth);
  ASSERT_EQ(out.height(), kHeight);
  EXPECT_EQ(out.pixelFormatType(), kBGRA);
  EXPECT_EQ(pipeline.sink.rotations()[0], platform::webrtc::RTCVideoRotation::rotation0);

  const double nearBefore = testing::highFrequencyEnergy(*scene.video, scene.near);
  const double nearAfter = testing::highFrequencyEnergy(out, scene.near);
  const double farBefore = testing::highFrequencyEnergy(*scene.video, scene.far);
  const double farAfter = testing::highFrequencyEnergy(out, scene.far);
  ASSERT_GT(nearBefore, 100);  // the checkerboard is there to be measured
  ASSERT_GT(farBefore, 100);
  EXPECT_GT(nearAfter, 0.95 * nearBefore);
  EXPECT_LT(farAfter, 0.02 * farBefore);
}

TEST(DepthCameraCapturerTest, WritesABeforeAndAfterPairOfTheSceneBlurredByItsOwnDepthMap) {
  SyntheticScene scene(kWidth, kHeight);
  const auto video = scene.pixelBuffer(1.0, kBGRA);
  Pipeline pipeline(AVCaptureDevicePosition::front, FilterType::blur);
  pipeline.inject({.video = video, .depth = scene.depthMap(1.0)});
  const auto frames = pipeline.sink.waitForCount(1);
  ASSERT_EQ(frames.size(), 1u);
  // The figure (near) stays as it was: its mean colour inside, away from its edge, is unchanged.
  cv::Mat figure(kHeight, kWidth, CV_8U, cv::Scalar(0));
  const auto layout = scene.layout(1.0);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      if (layout.containsForeground(x + 0.5, y + 0.5)) figure.at<uint8_t>(y, x) = 255;
    }
  }
  cv::erode(figure, figure, cv::Mat(), cv::Point(-1, -1), 12);
  const cv::Scalar before = cv::mean(testing::matOf(*video), figure);
  const cv::Scalar after = cv::mean(testing::matOf(*frames[0]), figure);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(after[c], before[c], 1.0);

  const auto dir = std::filesystem::path(::testing::TempDir()) / "blur-output";
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(platform::testing::writePng(*video, (dir / "depth-blur-before.png").string()));
  ASSERT_TRUE(platform::testing::writePng(*frames[0], (dir / "depth-blur-after.png").string()));
  std::cout << "Depth blur before/after: " << (dir / "depth-blur-before.png").string() << " "
            << (dir / "depth-blur-after.png").string() << std::endl;
}

TEST(DepthCameraCapturerTest, MaskChainScalesAHalfWidthDepthMapByTwo) {
  auto capturer = DepthCameraCapturer::create(AVCaptureSessionPreset1280x720, false);
  const auto video = CVPixelBuffer::create(kWidth, kHeight, kBGRA);
  const auto depth = platform::avfoundation::AVDepthData::fromMap(
      testing::makeDepthMap(kWidth / 2, kHeight / 2, [](int x, int y) { return x < 100 && y < 100; }));
  const auto mask = capturer->processBuffer(*video, depth->depthDataMap(), false);
  ASSERT_TRUE(mask);
  EXPECT_EQ(mask->recipe(), (std::vector<std::string>{"clampedToExtent", "CIGaussianBlur inputRadius=3",
                                                      "CIGammaAdjust inputPower=0.5", "cropped",
                                                      "CIBicubicScaleTransform inputScale=2",
                                                      "CIColorThreshold inputThreshold=0.9"}));
  EXPECT_EQ(mask->extent(), (platform::coreimage::CGRect{kWidth, kHeight}));
  // Near (disparity 1/0.6) is white, far (1/3) black, in video pixels: the 100x100 map corner is
  // the 200x200 frame corner.
  const cv::Mat& m = mask->pixels();
  ASSERT_EQ(m.type(), CV_8UC1);
  EXPECT_EQ(m.at<uint8_t>(50, 50), 255);
  EXPECT_EQ(m.at<uint8_t>(190, 190), 255);
  EXPECT_EQ(m.at<uint8_t>(50, 215), 0);
  EXPECT_EQ(m.at<uint8_t>(600, 1000), 0);
}

// The depth route's renderer gives what the image filters' chain gives (the frame itself where the
// mask is white, also on the strip the mask reaches past the depth edge, and a background of the
// same colour where it is black), and reuses an output buffer only once nobody holds it: a frame
// still held is never written by the next one.
TEST(DepthBlurRendererTest, MatchesTheFilterChainAndReusesOnlyBuffersNobodyHolds) {
  NearLeftThird scene;
  const auto capturer = DepthCameraCapturer::create(AVCaptureSessionPreset1280x720, false);
  const cv::Mat frame = testing::matOf(*scene.video);
  // The camera's depth data as the capturer gets it (disparity).
  const auto disparity = AVDepthData::fromMap(scene.depth)->depthDataMap();
  const cv::Mat depth(disparity->height(), disparity->width(), CV_32FC1, disparity->baseAddress(), disparity->bytesPerRow());
  const auto image = CIImage::fromPixelBuffer(scene.video);
  ASSERT_TRUE(image);
  const auto mask = capturer->processBuffer(*scene.video, disparity, false);
  const auto background = blurredBackground(*image);
  ASSERT_TRUE(mask && background);
  const auto chained = platform::coreimage::applyingFilter(
      *image, "CIBlendWithMask",
      {{platform::coreimage::kCIInputMaskImageKey, *mask},
       {platform::coreimage::kCIInputBackgroundImageKey, *background}});
  ASSERT_TRUE(chained);
  // The near part ends at map x = 213, frame x = 426; the blurred depth map crosses the threshold
  // past it.
  const cv::Mat white = mask->pixels() == 255;
  cv::Mat strip = white.clone();
  strip(cv::Rect(0, 0, 2 * (kWidth / 6), kHeight)).setTo(0);
  ASSERT_GE(cv::countNonZero(strip), kHeight);
  ASSERT_EQ(cv::countNonZero(white | (mask->pixels() == 0)), kWidth * kHeight);  // a hard mask

  DepthBlurRenderer renderer;
  auto first = renderer.render(frame, depth, 0.9);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->width(), kWidth);
  ASSERT_EQ(first->height(), kHeight);
  EXPECT_EQ(first->pixelFormatType(), kBGRA);
  EXPECT_TRUE(first->isIOSurfaceBacked());
  const cv::Mat out = testing::matOf(*first);
  EXPECT_EQ(cv::norm(out, frame, cv::NORM_INF, white), 0.0);  // the near part is the frame
  EXPECT_EQ(cv::norm(out, frame, cv::NORM_INF, strip), 0.0);  // up to the mask's edge
  const cv::Scalar expected = cv::mean(chained->pixels(), scene.far);
  const cv::Scalar actual = cv::mean(out, scene.far);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(actual[c], expected[c], 3.0) << "channel " << c;
  EXPECT_LT(testing::highFrequencyEnergy(*first, scene.far), 0.02 * testing::highFrequencyEnergy(*scene.video, scene.far));

  // A second frame (another picture) while the first is held goes to another buffer.
  const cv::Mat kept = out.clone();
  const cv::Mat other = 255 - frame;
  auto second = renderer.render(other, depth, 0.9);
  ASSERT_TRUE(second);
  EXPECT_NE(second->baseAddress(), first->baseAddress());
  EXPECT_EQ(cv::norm(testing::matOf(*first), kept, cv::NORM_INF), 0.0);
  EXPECT_EQ(renderer.pooledBuffers(), 0u);

  // Let go of, both return to the pool; the next frame takes one of them instead of a new one.
  const std::set<const uint8_t*> used{first->baseAddress(), second->baseAddress()};
  first.reset();
  second.reset();
  EXPECT_EQ(renderer.pooledBuffers(), 2u);
  auto third = renderer.render(frame, depth, 0.9);
  ASSERT_TRUE(third);
  EXPECT_TRUE(used.count(third->baseAddress()));
  EXPECT_EQ(renderer.pooledBuffers(), 1u);
  EXPECT_EQ(cv::norm(testing::matOf(*third), kept, cv::NORM_INF), 0.0);  // fully rewritten

  // The pool stays small however many frames were held at once; a buffer outlives the renderer.
  std::vector<std::shared_ptr<CVPixelBuffer>> held;
  for (int i = 0; i < 6; ++i) held.push_back(renderer.render(frame, depth, 0.9));
  held.clear();
  EXPECT_LE(renderer.pooledBuffers(), 3u);
  {
    DepthBlurRenderer shortLived;
    third = shortLived.render(other, depth, 0.9);
  }
  ASSERT_TRUE(third);
  EXPECT_EQ(third->width(), kWidth);

  // Inputs it cannot take give nothing.
  EXPECT_FALSE(renderer.render(cv::Mat(kHeight, kWidth, CV_8UC1, cv::Scalar(0)), depth, 0.9));
  EXPECT_FALSE(renderer.render(frame, cv::Mat(10, 10, CV_8UC1, cv::Scalar(0)), 0.9));
  EXPECT_FALSE(renderer.render(frame, cv::Mat(), 0.9));
}

// With the filter off every route passes the captured frame through unchanged, also a depth-route
// set without depth.
TEST(DepthCameraCapturerTest, FilterOffPassesFramesThroughUnchangedOnEveryRoute) {
  const auto back = makeCamera("back.wide", AVCaptureDevicePosition::back, false);
  const auto frontDepth = makeCamera("front.truedepth", AVCaptureDevicePosition::front, true);
  const auto frontWide = makeCamera("front.wide", AVCaptureDevicePosition::front, false);
  NearLeftThird scene;
  const struct Case {
    const char* name;
    std::vector<std::shared_ptr<AVCaptureDevice>> catalogue;
    AVCaptureDevicePosition position;
    bool withDepth;
  } cases[] = {
      {"depth route", {back, frontDepth}, AVCaptureDevicePosition::front, true},
      {"depth route, depth missing", {back, frontDepth}, AVCaptureDevicePosition::front, false},
      {"segmentation route", {back, frontWide}, AVCaptureDevicePosition::front, false},
      {"back camera", {back, frontDepth}, AVCaptureDevicePosition::back, false},
  };
  // A segmenter that would blur everything, to show that it is not asked.
  struct Everything : VNPersonSegmenter {
    Result segment(const platform::coreimage::CGImage&, int) override {
      auto mask = CVPixelBuffer::create(8, 8, platform::media::kCVPixelFormatType_OneComponent8);
      return {mask, nullptr};
    }
  };
  ScopedVNPersonSegmenter segmenter(std::make_shared<Everything>());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedAVCaptureDeviceCatalog catalogue(c.catalogue);
    Pipeline pipeline(c.position, FilterType::none);
    pipeline.inject({.video = scene.video, .depth = c.withDepth ? scene.depth : nullptr});
    const auto frames = pipeline.sink.waitForCount(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_NE(frames[0], scene.video);  // a new buffer per frame
    EXPECT_TRUE(testing::samePixels(*frames[0], *scene.video));
  }
}

TEST(DepthCameraCapturerTest, BlurOnTheDepthRouteDropsSetsWithoutUsableVideoOrDepth) {
  NearLeftThird scene;
  Pipeline pipeline(AVCaptureDevicePosition::front, FilterType::blur);
  pipeline.inject({.video = scene.video, .depth = nullptr});
  pipeline.inject({.video = scene.video, .depth = scene.depth, .depthDropped = true});
  pipeline.inject({.video = scene.video, .depth = scene.depth, .videoDropped = true});
  EXPECT_TRUE(pipeline.sink.frames().empty());
  // The next complete set is delivered; a change of the filter counts from the next frame.
  pipeline.inject({.video = scene.video, .depth = scene.depth});
  EXPECT_EQ(pipeline.sink.frames().size(), 1u);
  pipeline.capturer->setFilter(FilterType::none);
  pipeline.inject({.video = scene.video, .depth = nullptr});
  ASSERT_EQ(pipeline.sink.frames().size(), 2u);
  EXPECT_TRUE(testing::samePixels(*pipeline.sink.frames()[1], *scene.video));
}

// Person segmentation on a front camera without TrueDepth.
class SegmentationRouteTest : public ::testing::Test {
 protected:
  SegmentationRouteTest()
      : catalogue_({makeCamera("back.wide", AVCaptureDevicePosition::back, false),
                    makeCamera("front.wide", AVCaptureDevicePosition::front, false)}) {}
  ScopedAVCaptureDeviceCatalog catalogue_;
  NearLeftThird scene;
};

// Answers each request with the result it holds, counting the requests.
struct FixedSegmenter : VNPersonSegmenter {
  explicit FixedSegmenter(Result r) : result(std::move(r)) {}
  Result segment(const platform::coreimage::CGImage& image, int qualityLevel) override {
    ++calls;
    lastSize = {image.width(), image.height()};
    lastQuality = qualityLevel;
    return result;
  }
  Result result;
  int calls = 0;
  std::pair<int, int> lastSize;
  int lastQuality = -1;
};

TEST_F(SegmentationRouteTest, FixedMaskOfAnotherSizeKeepsThePersonSharpAndBlursTheRest) {
  // A quarter-size mask, white on its left half: stretched per axis over the frame.
  auto mask = CVPixelBuffer::create(kWidth / 4, kHeight / 4, platform::media::kCVPixelFormatType_OneComponent8);
  for (int y = 0; y < mask->height(); ++y) std::memset(mask->baseAddress() + y * mask->bytesPerRow(), 255, kWidth / 8);
  auto segmenter = std::make_shared<FixedSegmenter>(VNPersonSegmenter::Result{mask, nullptr});
  ScopedVNPersonSegmenter installed(segmenter);

  Pipeline pipeline(AVCaptureDevicePosition::front, FilterType::blur);
  ASSERT_TRUE(pipeline.capturer->segmenationFilter());
  pipeline.inject({.video = scene.video});
  const auto frames = pipeline.sink.waitForCount(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(segmenter->calls, 1);
  EXPECT_EQ(segmenter->lastSize, (std::pair<int, int>{kWidth, kHeight}));
  EXPECT_EQ(segmenter->lastQuality, 1);  // balanced

  // Left of the mask's edge (x = 640) the frame is sharp, right of it blurred.
  cv::Mat left = scene.near.clone() | scene.far.clone();
  cv::Mat right = left.clone();
  left(cv::Rect(kWidth / 2 - 20, 0, kWidth / 2 + 20, kHeight)).setTo(0);
  right(cv::Rect(0, 0, kWidth / 2 + 20, kHeight)).setTo(0);
  EXPECT_GT(testing::highFrequencyEnergy(*frames[0], left), 0.95 * testing::highFrequencyEnergy(*scene.video, left));
  EXPECT_LT(testing::highFrequencyEnergy(*frames[0], right), 0.02 * testing::highFrequencyEnergy(*scene.video, right));
}

TEST_F(SegmentationRouteTest, WithBlurOnAFrameThatCannotBeBlurredIsNotSentAndOneWarningSaysSo) {
  const struct Case {
    const char* name;
    std::shared_ptr<VNPersonSegmenter> segmenter;
  } cases[] = {
      {"no segmenter installed (no model on this system)", nullptr},
      {"segmentation fails",
       std::make_shared<FixedSegmenter>(VNPersonSegmenter::Result{nullptr, std::make_exception_ptr(std::runtime_error("model failed"))})},
      {"no observation", std::make_shared<FixedSegmenter>(VNPersonSegmenter::Result{})},
      {"mask the conversion refuses",
       std::make_shared<FixedSegmenter>(VNPersonSegmenter::Result{
           CVPixelBuffer::create(64, 36, platform::media::kCVPixelFormatType_DepthFloat32), nullptr})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pelorix::testing::LogCapture logs;
    ScopedVNPersonSegmenter installed(c.segmenter);
    Pipeline pipeline(AVCaptureDevicePosition::front, FilterType::blur);
    // inject() drains the data queue and then the main queue, where a blended frame would arrive.
    for (int i = 0; i < 3; ++i) pipeline.inject({.video = scene.video});
    EXPECT_TRUE(pipeline.sink.frames().empty());
    EXPECT_EQ(logs.count("Person segmentation failed: frames are dropped until it works"), 1u);
    if (auto fixed = std::dynamic_pointer_cast<FixedSegmenter>(c.segmenter)) {
      EXPECT_EQ(fixed->calls, 3);  // every frame tries again
    }
    // The filter off: the same frames pass as captured.
    pipeline.capturer->setFilter(FilterType::none);
    pipeline.inject({.video = scene.video});
    ASSERT_EQ(pipeline.sink.frames().size(), 1u);
    EXPECT_TRUE(testing::samePixels(*pipeline.sink.frames()[0], *scene.video));
  }
}

TEST(SegmentationFilterTest, ABlendThatFailsHandsNothingOnAndWarnsOnce) {
  pelorix::testing::LogCapture logs;
  SegmentationFilter filter;
  auto camera = CVPixelBuffer::create(64, 36, kBGRA);
  auto mask = CVPixelBuffer::create(16, 9, platform::media::kCVPixelFormatType_OneComponent8);
  auto cameraImage = platform::coreimage::CGImage::create(camera);
  auto maskImage = platform::coreimage::CGImage::create(mask);
  ASSERT_TRUE(cameraImage && maskImage);
  // A background of another pixel type than the camera image: the blend has no output.
  auto grey = CIImage::fromPixelBuffer(CVPixelBuffer::create(64, 36, platform::media::kCVPixelFormatType_OneComponent8));
  ASSERT_TRUE(grey);
  std::atomic<int> handed{0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(filter.applyBackgroundMask(cameraImage, maskImage, *grey, [&](const CIImage&) { ++handed; }));
  }
  DispatchQueue::main()->sync([] {});  // the blends ran
  EXPECT_EQ(handed.load(), 0);
  EXPECT_EQ(logs.count("Background blend failed: frames are dropped until it works"), 1u);

  // A background that fits: the blend reaches the handler.
  auto background = CIImage::fromPixelBuffer(CVPixelBuffer::create(64, 36, kBGRA));
  ASSERT_TRUE(background);
  EXPECT_TRUE(filter.applyBackgroundMask(cameraImage, maskImage, *background, [&](const CIImage&) { ++handed; }));
  DispatchQueue::main()->sync([] {});
  EXPECT_EQ(handed.load(), 1);
}

TEST(DepthCameraCapturerTest, VideoConnectionFollowsTheDeviceOrientation) {
  auto capturer = DepthCameraCapturer::create(AVCaptureSessionPreset1280x720, false);
  ASSERT_FALSE(capturer->configureCaptureSession(AVCaptureDevicePosition::front));
  using platform::uikit::UIDeviceOrientation;
  const struct {
    UIDeviceOrientation device;
    AVCaptureVideoOrientation video;
  } cases[] = {
      {UIDeviceOrientation::landscapeLeft, AVCaptureVideoOrientation::landscapeRight},
      {UIDeviceOrientation::landscapeRight, AVCaptureVideoOrientation::landscapeLeft},
      {UIDeviceOrientation::faceUp, AVCaptureVideoOrientation::portrait},
      {UIDeviceOrientation::landscapeLeft, AVCaptureVideoOrientation::landscapeRight},
      {UIDeviceOrientation::portrait, AVCaptureVideoOrientation::portrait},
  };
  for (const auto& c : cases) {
    platform::uikit::UIDevice::current().setOrientation(c.device);
    EXPECT_EQ(capturer->videoConnection()->videoOrientation(), c.video);
  }
  // The depth connection stays portrait.
  EXPECT_EQ(capturer->depthOutput()->connectionWithMediaType(AVMediaTypeDepthData)->videoOrientation(),
            AVCaptureVideoOrientation::portrait);
}

}  // namespace
}  // namespace olvex::callmodule

namespace olvex::callmodule {
namespace {

// 255 where the figure at `layout` covers the centre of a cell of `step` x `step` scene pixels, on
// a grid of width x height cells: the true outline at step 1, a coarser person mask above it.
cv::Mat figureMask(const SyntheticSceneLayout& layout, int width, int height, int step) {
  cv::Mat mask(height, width, CV_8U, cv::Scalar(0));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (layout.containsForeground(step * (x + 0.5), step * (y + 0.5))) mask.at<uint8_t>(y, x) = 255;
    }
  }
  return mask;
}

// `sharp` over `background` by `mask` (0 background ... 255 sharp), rounded to 8 bits.
cv::Mat blendedBy(const cv::Mat& sharp, const cv::Mat& background, const cv::Mat& mask) {
  cv::Mat weights, weights4, sharpF, backgroundF, out;
  mask.convertTo(weights, CV_32F, 1.0 / 255.0);
  cv::cvtColor(weights, weights4, cv::COLOR_GRAY2BGRA);
  sharp.convertTo(sharpF, CV_32F);
  background.convertTo(backgroundF, CV_32F);
  const cv::Mat mixed = sharpF.mul(weights4) + backgroundF.mul(cv::Scalar::all(1.0) - weights4);
  mixed.convertTo(out, CV_8U);
  return out;
}

// On every route the blend follows the person mask as it was made: where the mask is white the
// frame shows as captured, to the byte, also on the band the mask reaches past the person's true
// outline (the depth map's blur before its threshold, the segmentation grid's cells stretched over
// the frame); where it is black the blurred background shows. The masks are those the routes make:
// the depth mask from processBuffer() on the depth data the capturer gets, the segmenter's mask
// stretched per axis over the frame.
TEST(BackgroundBlurMaskTest, TheSharpFrameShowsWhereTheMaskIsWhiteAndTheBlurredBackgroundWhereItIsBlack) {
  const auto back = makeCamera("back.wide", AVCaptureDevicePosition::back, false);
  const auto frontDepth = makeCamera("front.truedepth", AVCaptureDevicePosition::front, true);
  const auto frontWide = makeCamera("front.wide", AVCaptureDevicePosition::front, false);
  constexpr double kSeconds = 0.3;  // the figure off centre, its outline at fractional positions
  SyntheticScene scene(kWidth, kHeight);
  const auto layout = scene.layout(kSeconds);
  const auto video = scene.pixelBuffer(kSeconds, kBGRA);
  const cv::Mat frame = testing::matOf(*video);
  const cv::Mat figure = figureMask(layout, kWidth, kHeight, 1);
  const auto image = CIImage::fromPixelBuffer(video);
  ASSERT_TRUE(image);
  const auto background = blurredBackground(*image);
  ASSERT_TRUE(background);

  // The segmenter's mask: the figure on a half-size grid (the scale of the depth map too).
  const cv::Mat personMask = figureMask(layout, kWidth / 2, kHeight / 2, 2);
  auto maskBuffer = CVPixelBuffer::create(kWidth / 2, kHeight / 2, platform::media::kCVPixelFormatType_OneComponent8);
  personMask.copyTo(cv::Mat(maskBuffer->height(), maskBuffer->width(), CV_8U, maskBuffer->baseAddress(),
                            maskBuffer->bytesPerRow()));
  ScopedVNPersonSegmenter segmenter(std::make_shared<FixedSegmenter>(VNPersonSegmenter::Result{maskBuffer, nullptr}));

  // A depth map the renderer does not take (8-bit disparity, 1 near and 0.7 far): the image
  // filters' chain blurs that frame.
  auto byteDepth = CVPixelBuffer::create(kWidth / 2, kHeight / 2, platform::media::kCVPixelFormatType_OneComponent8);
  cv::Mat byteMap(byteDepth->height(), byteDepth->width(), CV_8U, byteDepth->baseAddress(), byteDepth->bytesPerRow());
  byteMap.setTo(178);
  byteMap.setTo(255, personMask);

  const auto capturer = DepthCameraCapturer::create(AVCaptureSessionPreset1280x720, false);
  const auto depthMask = [&](const std::shared_ptr<CVPixelBuffer>& map) {
    const auto mask = capturer->processBuffer(*video, AVDepthData::fromMap(map)->depthDataMap(), false);
    return mask ? mask->pixels() : cv::Mat();
  };
  const struct Case {
    const char* name;
    std::vector<std::shared_ptr<AVCaptureDevice>> catalogue;
    std::shared_ptr<CVPixelBuffer> depth;
    cv::Mat mask;
    double backgroundTolerance;  // mean difference per channel from the image filters' background
  } cases[] = {
      {"depth route", {back, frontDepth}, scene.depthMap(kSeconds), depthMask(scene.depthMap(kSeconds)), 3.0},
      {"depth route, image filters' chain", {back, frontDepth}, byteDepth, depthMask(byteDepth), 0.0},
      {"segmentation route", {back, frontWide}, nullptr,
       CIImage::fromMat(personMask)->transformedByScale(2.0, 2.0).pixels(), 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.mask.size(), frame.size());
    ASSERT_EQ(c.mask.type(), CV_8UC1);
    const cv::Mat white = c.mask == 255;
    const cv::Mat black = c.mask == 0;
    // Where the mask took background for the person: a band along the outline (white on the
    // depth mask, soft on the stretched segmentation mask).
    const cv::Mat reach = (c.mask > 0) & (figure == 0);
    ASSERT_GT(cv::countNonZero(reach), 1000);
    ASSERT_GT(cv::countNonZero(black), kWidth * kHeight / 2);

    ScopedAVCaptureDeviceCatalog catalogue(c.catalogue);
    Pipeline pipeline(AVCaptureDevicePosition::front, FilterType::blur);
    pipeline.inject({.video = video, .depth = c.depth});
    const auto frames = pipeline.sink.waitForCount(1);
    ASSERT_EQ(frames.size(), 1u);
    const cv::Mat out = testing::matOf(*frames[0]);
    ASSERT_EQ(out.size(), frame.size());

    EXPECT_EQ(cv::norm(out, frame, cv::NORM_INF, white), 0.0);
    // On that band the frame shows by the mask's value: the frame mixed with the background there
    // (all frame where the mask is white).
    EXPECT_LE(cv::norm(out, blendedBy(frame, background->pixels(), c.mask), cv::NORM_INF, reach), 1.0)
        << "the band the mask reaches past the outline";
    const cv::Scalar expected = cv::mean(background->pixels(), black);
    const cv::Scalar actual = cv::mean(out, black);
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_NEAR(actual[ch], expected[ch], c.backgroundTolerance + 0.01) << "channel " << ch;
    }
    if (c.backgroundTolerance == 0.0) {
      EXPECT_EQ(cv::norm(out, background->pixels(), cv::NORM_INF, black), 0.0);
    }
    // The checkerboard is gone there (a few pixels in from the mask's edge, where the Laplacian
    // sees no sharp neighbour).
    cv::Mat inBlack;
    cv::erode(black, inBlack, cv::Mat(), cv::Point(-1, -1), 3);
    EXPECT_LT(testing::highFrequencyEnergy(*frames[0], inBlack), 0.02 * testing::highFrequencyEnergy(*video, inBlack));
  }
}

}  // namespace
}  // namespace olvex::callmodule
