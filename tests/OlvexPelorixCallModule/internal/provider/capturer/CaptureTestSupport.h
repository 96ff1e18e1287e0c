#pragma once
// Helpers of the camera pipeline tests: cameras for made-up catalogues, frames and depth maps,
// a recorder of delivered frames, and the measures that judge a blur.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "OlvexPelorixCallModule/internal/provider/capturer/DepthCameraCapturer.h"
#include "platform/avfoundation/AVCaptureDevice.h"
#include "platform/avfoundation/AVCaptureDeviceCatalog.h"
#include "platform/media/CVPixelBuffer.h"
#include "support/EventLog.h"

namespace olvex::callmodule::testing {

using platform::avfoundation::AVCaptureDevice;
using platform::avfoundation::AVCaptureDevicePosition;
using platform::media::CVPixelBuffer;

inline std::shared_ptr<AVCaptureDevice> makeCamera(const std::string& id, AVCaptureDevicePosition position,
                                                   bool trueDepth) {
  AVCaptureDevice::Properties p;
  p.uniqueID = id;
  p.localizedName = id;
  p.position = position;
  p.deviceType = trueDepth ? platform::avfoundation::AVCaptureDeviceTypeBuiltInTrueDepthCamera
                           : platform::avfoundation::AVCaptureDeviceTypeBuiltInWideAngleCamera;
  p.formats = platform::avfoundation::AVCaptureDeviceCatalog::makeDefaultFormats();
  p.deliversDepth = trueDepth;
  return AVCaptureDevice::create(std::move(p));
}

// A view of a BGRA buffer's pixels (no copy).
inline cv::Mat matOf(const CVPixelBuffer& buffer) {
  return cv::Mat(buffer.height(), buffer.width(), CV_8UC4, const_cast<uint8_t*>(buffer.baseAddress()),
                 buffer.bytesPerRow());
}

inline bool samePixels(const CVPixelBuffer& a, const CVPixelBuffer& b) {
  if (a.width() != b.width() || a.height() != b.height() || a.pixelFormatType() != b.pixelFormatType()) return false;
  for (int y = 0; y < a.height(); ++y) {
    if (std::memcmp(a.baseAddress() + y * a.bytesPerRow(), b.baseAddress() + y * b.bytesPerRow(), size_t(a.width()) * 4)) {
      return false;
    }
  }
  return true;
}

// High-frequency energy: the mean squared Laplacian of the luma over the pixels where `region` is set.
inline double highFrequencyEnergy(const CVPixelBuffer& buffer, const cv::Mat& region) {
  cv::Mat grey, laplacian;
  cv::cvtColor(matOf(buffer), grey, cv::COLOR_BGRA2GRAY);
  cv::Laplacian(grey, laplacian, CV_32F);
  cv::Mat squared = laplacian.mul(laplacian);
  return cv::mean(squared, region)[0];
}

// A DepthFloat32 map of the given size: `near` metres where inNear(x, y) holds (map pixels), `far`
// elsewhere.
inline std::shared_ptr<CVPixelBuffer> makeDepthMap(int width, int height, const std::function<bool(int, int)>& inNear,
                                                   float nearDepth = 0.6f, float farDepth = 3.0f) {
  auto map = CVPixelBuffer::create(width, height, platform::media::kCVPixelFormatType_DepthFloat32);
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<float*>(map->baseAddress() + y * map->bytesPerRow());
    for (int x = 0; x < width; ++x) row[x] = inNear(x, y) ? nearDepth : farDepth;
  }
  return map;
}

// Records the frames a DepthCameraCapturer delivers, with a bounded wait.
class FrameSink {
 public:
  struct Frame {
    std::shared_ptr<CVPixelBuffer> buffer;
    platform::webrtc::RTCVideoRotation rotation;
  };
  DepthCameraCapturer::DidCapture callback() {
    return [this](const std::shared_ptr<CVPixelBuffer>& buffer, platform::webrtc::RTCVideoRotation rotation) {
      log_.record({buffer, rotation});
    };
  }
  // Waits until at least n frames came (bounded); answers the frames.
  std::vector<std::shared_ptr<CVPixelBuffer>> waitForCount(size_t n, pelorix::testing::WaitLimit limit = pelorix::testing::kWaitLimit) {
    log_.waitForCount(n, limit);
    return frames();
  }
  std::vector<std::shared_ptr<CVPixelBuffer>> frames() {
    return log_.read([](const std::vector<Frame>& all) {
      std::vector<std::shared_ptr<CVPixelBuffer>> out;
      for (const auto& f : all) out.push_back(f.buffer);
      return out;
    });
  }
  std::vector<platform::webrtc::RTCVideoRotation> rotations() {
    return log_.read([](const std::vector<Frame>& all) {
      std::vector<platform::webrtc::RTCVideoRotation> out;
      for (const auto& f : all) out.push_back(f.rotation);
      return out;
    });
  }

 private:
  pelorix::testing::EventLog<Frame> log_;
};

}  // namespace olvex::callmodule::testing
