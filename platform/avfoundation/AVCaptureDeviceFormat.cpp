/*
 * Makes capture formats and turns them into text for logs. create() limits the size and builds the
 * format description, from which dimensions() and pixelFormat() are later read; description()
 * joins those values with the frame-rate ranges.
 */
#include "platform/avfoundation/AVCaptureDeviceFormat.h"

#include <algorithm>
#include <cstdio>

namespace platform::avfoundation {
namespace {

std::string fourCharText(media::OSType code) {
  std::string text;
  // The highest byte comes first: 0x34323066 gives '4', '2', '0', 'f'. A byte outside printable
  // ASCII becomes '?', which keeps control characters out of the logs.
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((code >> shift) & 0xff);
    text += (c >= 32 && c < 127) ? c : '?';
  }
  return text;
}

std::string rateText(double rate) {
  char buffer[32];
  // %g drops trailing zeros: 30.0 becomes "30" and 29.97 stays "29.97".
  std::snprintf(buffer, sizeof buffer, "%g", rate);
  return buffer;
}

}  // namespace

std::shared_ptr<AVCaptureDeviceFormat> AVCaptureDeviceFormat::create(int32_t width, int32_t height,
                                                                     std::vector<AVFrameRateRange> frameRateRanges,
                                                                     media::OSType pixelFormat) {
  // A width of 0 becomes 1, and 5000 becomes 4096.
  const media::CMVideoDimensions size{std::clamp(width, 1, kMaxSide), std::clamp(height, 1, kMaxSide)};
  auto description = media::CMVideoFormatDescription::create(pixelFormat, size);
  return std::shared_ptr<AVCaptureDeviceFormat>(
      new AVCaptureDeviceFormat(std::move(description), std::move(frameRateRanges)));
}

double AVCaptureDeviceFormat::maxFrameRate() const {
  double highest = 0;
  for (const auto& range : ranges_) highest = std::max(highest, range.maxFrameRate);
  return highest;
}

std::string AVCaptureDeviceFormat::description() const {
  const auto size = dimensions();
  std::string text = "<AVCaptureDeviceFormat '" + fourCharText(pixelFormat()) + "' " + std::to_string(size.width) +
                     "x" + std::to_string(size.height) + ", {";
  for (size_t i = 0; i < ranges_.size(); ++i) {
    // Two ranges read "{ 1-30, 1-60 fps }".
    text += (i == 0 ? " " : ", ") + rateText(ranges_[i].minFrameRate) + "-" + rateText(ranges_[i].maxFrameRate);
  }
  return text + " fps }>";
}

}  // namespace platform::avfoundation
