#pragma once
// The WebRTC frame buffer over a pixel buffer (platform/media's CVPixelBuffer), so a captured
// pixel buffer can travel in an RTCVideoFrame. NV12 buffers are lent to libwebrtc without a copy
// (borrowedNV12Planes); BGRA and ARGB buffers are converted to I420 with libyuv when the frame is
// taken. The wrapped buffer must not be written while a frame holds it.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "platform/media/CVPixelBuffer.h"
#include "platform/webrtc/RTCVideoFrameBuffer.h"

namespace platform::webrtc {

class RTCCVPixelBuffer : public RTCVideoFrameBuffer {
 public:
  explicit RTCCVPixelBuffer(std::shared_ptr<media::CVPixelBuffer> pixelBuffer);
  ~RTCCVPixelBuffer() override;

  // The pixel formats this buffer can convert: NV12 (video and full range), 32-bit BGRA and ARGB.
  static const std::set<uint32_t>& supportedPixelFormats();

  const std::shared_ptr<media::CVPixelBuffer>& pixelBuffer() const { return pixelBuffer_; }

  int width() const override;
  int height() const override;
  // A new I420 copy of the pixels; null for a format outside supportedPixelFormats().
  std::shared_ptr<RTCI420Buffer> toI420() const override;
  std::optional<RTCBorrowedNV12Planes> borrowedNV12Planes() const override;
  // The same planes of any NV12 pixel buffer, without a wrapper; none for another format.
  static std::optional<RTCBorrowedNV12Planes> borrowNV12Planes(const std::shared_ptr<media::CVPixelBuffer>& pixelBuffer);

  // Writes the pixels as I420 into the caller's planes (each of the buffer's size; chroma planes
  // rounded up). False for a format outside supportedPixelFormats().
  bool convertToI420(uint8_t* dataY, int strideY, uint8_t* dataU, int strideU, uint8_t* dataV, int strideV) const;

 private:
  std::shared_ptr<media::CVPixelBuffer> pixelBuffer_;
};

}  // namespace platform::webrtc
