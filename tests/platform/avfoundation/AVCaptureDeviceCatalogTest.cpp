// The camera catalogue, its test override, and the cameras' formats and frame-rate ranges.

#include <gtest/gtest.h>

#include "platform/avfoundation/AVCaptureDeviceCatalog.h"
#include "platform/avfoundation/AVError.h"
#include "platform/avfoundation/ScopedAVCaptureDeviceCatalog.h"
#include "platform/avfoundation/RTCCameraVideoCapturer.h"

namespace platform::avfoundation {
namespace {

// Makes a camera that is not yet in the catalogue: a test has to install it with a
// ScopedAVCaptureDeviceCatalog. The id is copied, not moved, into the properties because the name
// is built from it next: "only" gives "Camera only".
std::shared_ptr<AVCaptureDevice> makeCamera(std::string id, AVCaptureDevicePosition position,
                                            std::vector<std::shared_ptr<AVCaptureDeviceFormat>> formats) {
  AVCaptureDevice::Properties properties;
  properties.uniqueID = id;
  properties.localizedName = "Camera " + id;
  properties.position = position;
  properties.formats = std::move(formats);
  return AVCaptureDevice::create(std::move(properties));
}

// The order is part of what is checked, back camera first and front second. The size is asserted,
// not just expected, because the lines after it index both.
TEST(AVCaptureDeviceCatalog, DefaultsAreABackWideAngleAndAFrontTrueDepthCamera) {
  const auto devices = AVCaptureDeviceCatalog::devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]->position(), AVCaptureDevicePosition::back);
  EXPECT_EQ(devices[0]->deviceType(), "AVCaptureDeviceTypeBuiltInWideAngleCamera");
  EXPECT_FALSE(devices[0]->deliversDepth());
  EXPECT_EQ(devices[1]->position(), AVCaptureDevicePosition::front);
  EXPECT_EQ(devices[1]->deviceType(), "AVCaptureDeviceTypeBuiltInTrueDepthCamera");
  EXPECT_TRUE(devices[1]->deliversDepth());
  EXPECT_EQ(devices[1]->description(), "<AVCaptureDevice [Front TrueDepth Camera][camera.front.truedepth]>");
  // Compares pointers: a lookup by id must give the very object the list holds, and an unknown id
  // gives null.
  EXPECT_EQ(AVCaptureDeviceCatalog::deviceWithUniqueID("camera.back.wide"), devices[0]);
  EXPECT_EQ(AVCaptureDeviceCatalog::deviceWithUniqueID("nope"), nullptr);

  // The same objects on every call, so a format picked once compares equal later.
  const auto again = AVCaptureDeviceCatalog::devices();
  EXPECT_EQ(again[0], devices[0]);
  EXPECT_EQ(again[1]->formats()[2], devices[1]->formats()[2]);
  EXPECT_EQ(platform::webrtc::RTCCameraVideoCapturer::captureDevices(), devices);
}

// Both default cameras are held to the same table, row by row, so adding, dropping or reordering a
// format means changing the table too.
TEST(AVCaptureDeviceCatalog, DefaultFormatsInTheFrameworksOrder) {
  const struct {
    int32_t width, height;
    double minRate, maxRate;
  } expected[] = {{640, 480, 1, 30}, {1280, 720, 1, 30}, {1920, 1080, 1, 30}, {1920, 1080, 1, 60}};
  for (const auto& device : AVCaptureDeviceCatalog::devices()) {
    const auto formats = platform::webrtc::RTCCameraVideoCapturer::supportedFormats(device);
    ASSERT_EQ(formats.size(), std::size(expected)) << device->uniqueID();
    for (size_t i = 0; i < formats.size(); ++i) {
      const auto& format = formats[i];
      // The extra parentheses keep the comma inside the braces from splitting the macro's
      // arguments.
      EXPECT_EQ(format->dimensions(), (media::CMVideoDimensions{expected[i].width, expected[i].height}));
      EXPECT_EQ(format->formatDescription()->dimensions(), format->dimensions());
      EXPECT_EQ(format->pixelFormat(), media::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
      ASSERT_EQ(format->videoSupportedFrameRateRanges().size(), 1u);
      EXPECT_EQ(format->videoSupportedFrameRateRanges()[0], (AVFrameRateRange{expected[i].minRate, expected[i].maxRate}));
      EXPECT_TRUE(device->hasFormat(format));
    }
    // Two formats of equal size are still different formats.
    EXPECT_NE(formats[2], formats[3]);
  }
  const auto& devices = AVCaptureDeviceCatalog::defaultDevices();
  EXPECT_NE(devices[0]->formats()[0], devices[1]->formats()[0]);  // every camera has its own
  // hasFormat goes by the object, not by its values: both first formats are 640x480 at 1-30 fps,
  // yet one camera does not accept the other's.
  EXPECT_FALSE(devices[0]->hasFormat(devices[1]->formats()[0]));
  // A null camera is allowed and has no formats.
  EXPECT_TRUE(platform::webrtc::RTCCameraVideoCapturer::supportedFormats(nullptr).empty());
}

// Both ends of a range belong to it. The durations are reciprocals of the opposite rates: for 1-30
// fps the shortest frame lasts 1/30 s and the longest 1 s.
TEST(AVFrameRateRange, DurationsAndContainment) {
  const AVFrameRateRange range{1, 30};
  EXPECT_TRUE(range.contains(1));
  EXPECT_TRUE(range.contains(30));
  EXPECT_FALSE(range.contains(30.5));
  EXPECT_FALSE(range.contains(0));
  EXPECT_NEAR(range.minFrameDuration().seconds(), 1.0 / 30, 1e-6);
  EXPECT_NEAR(range.maxFrameDuration().seconds(), 1.0, 1e-6);
  // A rate of 0 has no reciprocal, so the duration comes back invalid.
  EXPECT_FALSE((AVFrameRateRange{0, 0}).minFrameDuration().isValid());

  auto format = AVCaptureDeviceFormat::create(320, 240, {{2, 15}, {1, 24}});
  // The highest rate over all the ranges: 24 from 2-15 and 1-24. With no range at all it is 0.
  EXPECT_EQ(format->maxFrameRate(), 24);
  EXPECT_EQ(format->description(), "<AVCaptureDeviceFormat '420f' 320x240, { 2-15, 1-24 fps }>");
  EXPECT_EQ(AVCaptureDeviceFormat::create(320, 240, {})->maxFrameRate(), 0);
  // Each side is clamped on its own to 1..4096: 0 and -5 both become 1, and 100000 and 5000 both
  // become 4096.
  EXPECT_EQ(AVCaptureDeviceFormat::create(0, -5, {})->dimensions(), (media::CMVideoDimensions{1, 1}));
  EXPECT_EQ(AVCaptureDeviceFormat::create(100000, 5000, {})->dimensions(), (media::CMVideoDimensions{4096, 4096}));
}

// Overrides nest like a stack, each undone when its scope ends, so the blocks below fix the order
// in which they are lifted.
TEST(ScopedAVCaptureDeviceCatalog, ReplacesAndRestoresTheCatalogue) {
  const auto defaults = AVCaptureDeviceCatalog::devices();
  auto only = makeCamera("only", AVCaptureDevicePosition::back, {AVCaptureDeviceFormat::create(320, 240, {{1, 30}})});
  {
    // The null entry is dropped: the catalogue then holds one camera, not two.
    ScopedAVCaptureDeviceCatalog single({only, nullptr});
    EXPECT_EQ(AVCaptureDeviceCatalog::devices(), (std::vector{only}));
    EXPECT_TRUE(AVCaptureDeviceCatalog::contains(only));
    EXPECT_FALSE(AVCaptureDeviceCatalog::contains(defaults[0]));
    {
      // An empty override means no cameras at all; it does not fall back to the defaults.
      ScopedAVCaptureDeviceCatalog empty({});
      EXPECT_TRUE(AVCaptureDeviceCatalog::devices().empty());
      EXPECT_TRUE(platform::webrtc::RTCCameraVideoCapturer::captureDevices().empty());
    }
    // Ending the inner override brings back the outer one, not the defaults.
    EXPECT_EQ(AVCaptureDeviceCatalog::devices(), (std::vector{only}));

    single.setStartError(only, AVError::make(AVError::Code::unknown, "broken"));
    EXPECT_TRUE(AVCaptureDeviceCatalog::startError(only));
    // A null error clears the failure set before it.
    single.setStartError(only, nullptr);
    EXPECT_FALSE(AVCaptureDeviceCatalog::startError(only));
    // Set once more so that a failure is still in place when the override ends, which the last
    // check relies on.
    single.setStartError(only, AVError::make(AVError::Code::unknown, "broken"));
  }
  // Equal here means the same camera objects as before the override, not new ones with the same
  // properties.
  EXPECT_EQ(AVCaptureDeviceCatalog::devices(), defaults);
  // Injected failures end with the override that held them.
  EXPECT_FALSE(AVCaptureDeviceCatalog::startError(only));
}

}  // namespace
}  // namespace platform::avfoundation
