#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/avfoundation/AVFrameRateRange.h"
#include "platform/media/CMSampleBuffer.h"
#include "platform/media/PixelFormat.h"

namespace platform::avfoundation {

// One capture format of a camera: the description of its images (pixel format and size) and the
// frame-rate ranges it supports. Immutable, shared; two formats are equal only when they are the
// same object (compare the pointers). Safe to read from any thread.
class AVCaptureDeviceFormat {
 public:
  // The largest side a format may have (a camera's 4K), so a frame always fits in memory.
  static constexpr int32_t kMaxSide = 4096;

  // Sides are clamped to 1...kMaxSide.
  static std::shared_ptr<AVCaptureDeviceFormat> create(int32_t width, int32_t height,
                                                       std::vector<AVFrameRateRange> frameRateRanges,
                                                       media::OSType pixelFormat =
                                                           media::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);

  const std::shared_ptr<const media::CMVideoFormatDescription>& formatDescription() const { return description_; }
  // The description's video dimensions.
  media::CMVideoDimensions dimensions() const { return description_->dimensions(); }
  // The description's media subtype: the pixel format of the images.
  media::OSType pixelFormat() const { return description_->mediaSubType(); }
  // In the order the camera reports them.
  const std::vector<AVFrameRateRange>& videoSupportedFrameRateRanges() const { return ranges_; }
  // The highest rate of all ranges; 0 without ranges.
  double maxFrameRate() const;

  // "<AVCaptureDeviceFormat '420f' 1280x720, { 1-30 fps }>", for log lines.
  std::string description() const;

 private:
  AVCaptureDeviceFormat(std::shared_ptr<const media::CMVideoFormatDescription> description,
                        std::vector<AVFrameRateRange> ranges)
      : description_(std::move(description)), ranges_(std::move(ranges)) {}

  std::shared_ptr<const media::CMVideoFormatDescription> description_;
  std::vector<AVFrameRateRange> ranges_;
};

}  // namespace platform::avfoundation
