/*
 * Gives access to the pixels of a wrapped pixel buffer in two ways: its NV12 planes lent in place,
 * or a new I420 copy made by libyuv. toI420() allocates the target and has convertToI420() fill
 * it, while the borrowing path copies no pixels. Both paths check for a null buffer and the pixel
 * format first, and report an unusable one through their return value.
 */
#include "platform/webrtc/RTCCVPixelBuffer.h"

#include <libyuv/convert.h>

namespace platform::webrtc {

using media::CVPixelBufferLockFlags;

namespace {
// The two formats differ in the range of their sample values, not in their plane layout, so one
// conversion and one way of borrowing serve both.
bool isNV12(uint32_t format) {
  return format == media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange ||
         format == media::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
}
}  // namespace

RTCCVPixelBuffer::RTCCVPixelBuffer(std::shared_ptr<media::CVPixelBuffer> pixelBuffer)
    : pixelBuffer_(std::move(pixelBuffer)) {}

RTCCVPixelBuffer::~RTCCVPixelBuffer() = default;

const std::set<uint32_t>& RTCCVPixelBuffer::supportedPixelFormats() {
  // Built once, on the first call. A format added here also needs a branch in convertToI420(), or
  // its conversion fails.
  static const std::set<uint32_t> formats{media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                                          media::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                                          media::kCVPixelFormatType_32BGRA, media::kCVPixelFormatType_32ARGB};
  return formats;
}

int RTCCVPixelBuffer::width() const { return pixelBuffer_ ? pixelBuffer_->width() : 0; }
int RTCCVPixelBuffer::height() const { return pixelBuffer_ ? pixelBuffer_->height() : 0; }

bool RTCCVPixelBuffer::convertToI420(uint8_t* dataY, int strideY, uint8_t* dataU, int strideU, uint8_t* dataV,
                                     int strideV) const {
  if (!pixelBuffer_) return false;
  auto& buffer = *pixelBuffer_;
  const uint32_t format = buffer.pixelFormatType();
  if (!supportedPixelFormats().contains(format)) return false;
  // Taken before any base address is read and kept in scope until libyuv has finished.
  media::CVPixelBufferLock lock(buffer, CVPixelBufferLockFlags::readOnly);
  const int width = buffer.width();
  const int height = buffer.height();
  // Starts as a failure, so a format without a branch below gives false; libyuv answers 0 on
  // success.
  int result = -1;
  if (isNV12(format)) {
    // Plane 0 holds Y and plane 1 interleaved U and V, which libyuv splits. A 5x3 picture fills
    // 5x3 bytes of Y and 3x2 each of U and V.
    result = libyuv::NV12ToI420(buffer.baseAddressOfPlane(0), static_cast<int>(buffer.bytesPerRowOfPlane(0)),
                                buffer.baseAddressOfPlane(1), static_cast<int>(buffer.bytesPerRowOfPlane(1)), dataY,
                                strideY, dataU, strideU, dataV, strideV, width, height);
  } else if (format == media::kCVPixelFormatType_32BGRA) {
    // Bytes B, G, R, A in memory: libyuv's "ARGB" (named by the little-endian word).
    result = libyuv::ARGBToI420(buffer.baseAddress(), static_cast<int>(buffer.bytesPerRow()), dataY, strideY, dataU,
                                strideU, dataV, strideV, width, height);
  } else if (format == media::kCVPixelFormatType_32ARGB) {
    // Bytes A, R, G, B in memory: libyuv's "BGRA".
    result = libyuv::BGRAToI420(buffer.baseAddress(), static_cast<int>(buffer.bytesPerRow()), dataY, strideY, dataU,
                                strideU, dataV, strideV, width, height);
  }
  return result == 0;
}

std::shared_ptr<RTCI420Buffer> RTCCVPixelBuffer::toI420() const {
  // Checked before the allocation, so an unsupported format costs no I420 buffer.
  if (!pixelBuffer_ || !supportedPixelFormats().contains(pixelBuffer_->pixelFormatType())) return nullptr;
  auto i420 = RTCI420Buffer::create(width(), height());
  if (!convertToI420(i420->mutableDataY(), i420->strideY(), i420->mutableDataU(), i420->strideU(),
                     i420->mutableDataV(), i420->strideV())) {
    return nullptr;
  }
  return i420;
}

std::optional<RTCBorrowedNV12Planes> RTCCVPixelBuffer::borrowedNV12Planes() const { return borrowNV12Planes(pixelBuffer_); }

std::optional<RTCBorrowedNV12Planes> RTCCVPixelBuffer::borrowNV12Planes(
    const std::shared_ptr<media::CVPixelBuffer>& pixelBuffer) {
  if (!pixelBuffer || !isNV12(pixelBuffer->pixelFormatType())) return std::nullopt;
  const auto& buffer = *pixelBuffer;
  RTCBorrowedNV12Planes planes;
  planes.width = buffer.width();
  planes.height = buffer.height();
  planes.dataY = buffer.baseAddressOfPlane(0);
  planes.strideY = static_cast<int>(buffer.bytesPerRowOfPlane(0));
  planes.dataUV = buffer.baseAddressOfPlane(1);
  planes.strideUV = static_cast<int>(buffer.bytesPerRowOfPlane(1));
  // The plane pointers refer to the pixel buffer's own memory; this shared reference keeps the
  // buffer alive for as long as the planes are held.
  planes.owner = pixelBuffer;
  return planes;
}

}  // namespace platform::webrtc
