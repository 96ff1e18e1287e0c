// The WebRTC frame buffer over pixel buffers: colour conversion to I420 (libyuv), NV12 planes lent
// without a copy, and the formats it refuses.

#include <gtest/gtest.h>

#include <cstring>

#include "platform/media/CVPixelBuffer.h"
#include "platform/webrtc/RTCCVPixelBuffer.h"

namespace platform::webrtc {
namespace {

using namespace platform::media;

// Fills a packed 32-bit buffer with one colour given in memory byte order.
std::shared_ptr<CVPixelBuffer> packed(int w, int h, OSType format, const uint8_t (&bytes)[4]) {
    auto buffer = CVPixelBuffer::create(w, h, format);
    CVPixelBufferLock lock(*buffer, CVPixelBufferLockFlags::readWrite);
    for (int y = 0; y < h; ++y) {
        // Rows are reached through bytesPerRow rather than 4 * w, so any padding at the end of a
        // row is skipped. At w = 37 the pixels of a row take 148 bytes, and the stride may be
        // larger.
        for (int x = 0; x < w; ++x) std::memcpy(buffer->baseAddress() + y * buffer->bytesPerRow() + 4 * x, bytes, 4);
    }
    return buffer;
}

TEST(RTCCVPixelBufferTest, PackedFormatsConvertToTheSameI420Colour) {
    // Pure red, opaque: BGRA bytes B, G, R, A; ARGB bytes A, R, G, B. BT.601 studio range gives
    // Y 82, U 90, V 240.
    const uint8_t bgra[4] = {0, 0, 255, 255};
    const uint8_t argb[4] = {255, 255, 0, 0};
    for (auto buffer : {packed(37, 21, kCVPixelFormatType_32BGRA, bgra), packed(37, 21, kCVPixelFormatType_32ARGB, argb)}) {
        RTCCVPixelBuffer wrapper(buffer);
        // Packed pixels have no separate Y and UV planes to lend, so conversion is the one way to
        // get at them.
        EXPECT_FALSE(wrapper.borrowedNV12Planes());
        auto i420 = wrapper.toI420();
        ASSERT_TRUE(i420);
        EXPECT_EQ(i420->width(), 37);
        EXPECT_EQ(i420->height(), 21);
        // The first and last pixels are sampled. Both sizes are odd, so the chroma planes must
        // round up to 19 by 11: pixel (36, 20) reads chroma sample (18, 10), the last one, which
        // would not exist if the halves were rounded down.
        for (auto [x, y] : {std::pair{0, 0}, std::pair{36, 20}}) {
            EXPECT_NEAR(i420->dataY()[y * i420->strideY() + x], 82, 2);
            EXPECT_NEAR(i420->dataU()[(y / 2) * i420->strideU() + x / 2], 90, 2);
            EXPECT_NEAR(i420->dataV()[(y / 2) * i420->strideV() + x / 2], 240, 2);
        }
    }
}

TEST(RTCCVPixelBufferTest, NV12PlanesAreLentWithoutACopyAndKeepTheBufferAlive) {
    auto buffer = CVPixelBuffer::create(33, 17, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
    std::memset(buffer->baseAddressOfPlane(0), 100, buffer->bytesPerRowOfPlane(0) * buffer->heightOfPlane(0));
    // U and V are interleaved in this plane, so one fill value sets both.
    std::memset(buffer->baseAddressOfPlane(1), 60, buffer->bytesPerRowOfPlane(1) * buffer->heightOfPlane(1));
    // Declared outside the block so that the planes outlive the wrapper that lent them.
    std::optional<RTCBorrowedNV12Planes> planes;
    {
        RTCCVPixelBuffer wrapper(buffer);
        planes = wrapper.borrowedNV12Planes();
        auto i420 = wrapper.toI420();
        ASSERT_TRUE(i420);
        // Last luma pixel of a 33 by 17 frame; its chroma sample below is (32 / 2, 16 / 2) = (16,
        // 8).
        EXPECT_EQ(i420->dataY()[16 * i420->strideY() + 32], 100);
        EXPECT_EQ(i420->dataU()[8 * i420->strideU() + 16], 60);
    }
    ASSERT_TRUE(planes);
    // Equal addresses, not just equal contents, show that nothing was copied.
    EXPECT_EQ(planes->dataY, buffer->baseAddressOfPlane(0));
    EXPECT_EQ(planes->dataUV, buffer->baseAddressOfPlane(1));
    EXPECT_EQ(planes->strideY, static_cast<int>(buffer->bytesPerRowOfPlane(0)));
    EXPECT_EQ(planes->width, 33);
    std::weak_ptr<CVPixelBuffer> weak = buffer;
    // The wrapper is already destroyed, so once this reference goes, only the lent planes can
    // still own the buffer.
    buffer.reset();
    EXPECT_FALSE(weak.expired()) << "the lent planes keep their buffer";
}

TEST(RTCCVPixelBufferTest, FormatsOutsideTheSupportedSetGiveNothing) {
    EXPECT_EQ(RTCCVPixelBuffer::supportedPixelFormats(),
              (std::set<uint32_t>{kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                                  kCVPixelFormatType_32BGRA, kCVPixelFormatType_32ARGB}));
    // A valid buffer in an unlisted format can still be wrapped; the refusal shows up as empty
    // results from both accessors.
    RTCCVPixelBuffer planar(CVPixelBuffer::create(32, 32, kCVPixelFormatType_420YpCbCr8Planar));
    EXPECT_FALSE(planar.toI420());
    EXPECT_FALSE(planar.borrowedNV12Planes());
    // A null buffer is accepted too, and reads as zero width with no I420 result.
    RTCCVPixelBuffer none(nullptr);
    EXPECT_EQ(none.width(), 0);
    EXPECT_FALSE(none.toI420());
}

}  // namespace
}  // namespace platform::webrtc
