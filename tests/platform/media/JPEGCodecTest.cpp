/*
 * Checks JPEG encoding and decoding by sending flat-coloured buffers through both and comparing
 * the mean colour that comes back, since a lossy format cannot be compared byte for byte. One
 * helper fills a BGRA buffer with a single colour and the other averages each channel. The last
 * test feeds damaged or unsuitable input and expects a refusal.
 */
#include "platform/media/JPEGCodec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "platform/media/CVPixelBuffer.h"

using namespace platform::media;

namespace {

std::shared_ptr<CVPixelBuffer> solidBGRA(int width, int height, uint8_t b, uint8_t g, uint8_t r) {
    auto buffer = CVPixelBuffer::create(width, height, kCVPixelFormatType_32BGRA);
    for (int y = 0; y < height; ++y) {
        // Rows are located by bytesPerRow, not width * 4, because a row may end in padding.
        uint8_t* row = buffer->baseAddress() + buffer->bytesPerRow() * y;
        for (int x = 0; x < width; ++x) {
            row[4 * x] = b;
            row[4 * x + 1] = g;
            row[4 * x + 2] = r;
            row[4 * x + 3] = 255;
        }
    }
    return buffer;
}

// Mean of each of B, G, R over the buffer.
std::array<double, 3> meanBGR(const CVPixelBuffer& buffer) {
    std::array<double, 3> sum{};
    for (int y = 0; y < buffer.height(); ++y) {
        const uint8_t* row = buffer.baseAddress() + buffer.bytesPerRow() * y;
        for (int x = 0; x < buffer.width(); ++x) {
            for (int c = 0; c < 3; ++c) sum[c] += row[4 * x + c];
        }
    }
    // Converting before the multiplication makes the pixel count a floating-point product, so it
    // cannot overflow int.
    const double n = static_cast<double>(buffer.width()) * buffer.height();
    return {sum[0] / n, sum[1] / n, sum[2] / n};
}

TEST(JPEGCodec, BGRARoundTripKeepsSizeAndColour) {
    // Neither side is a multiple of the 8-pixel JPEG block: 1170 is 146 * 8 + 2 and 254 is 31 * 8
    // + 6. Partly filled edge blocks are therefore covered too.
    auto source = solidBGRA(1170, 254, 200, 60, 30);  // odd-ish size, padded rows
    auto jpeg = JPEGCodec::encode(*source, 100);
    ASSERT_TRUE(jpeg);
    auto size = JPEGCodec::readDimensions(jpeg->data(), jpeg->size());
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, (CMVideoDimensions{1170, 254}));
    auto out = CVPixelBuffer::create(1170, 254, kCVPixelFormatType_32BGRA);
    ASSERT_TRUE(JPEGCodec::decode(jpeg->data(), jpeg->size(), *out));
    auto mean = meanBGR(*out);
    // Even at quality 100 the colour conversion and coefficients are rounded, so a small tolerance
    // is needed.
    EXPECT_NEAR(mean[0], 200, 3);
    EXPECT_NEAR(mean[1], 60, 3);
    EXPECT_NEAR(mean[2], 30, 3);
}

TEST(JPEGCodec, NV12IsEncodedThroughItsColourConversion) {
    auto nv12 = CVPixelBuffer::create(64, 48, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    std::memset(nv12->baseAddressOfPlane(0), 200, nv12->bytesPerRowOfPlane(0) * 48);  // light grey
    // The chroma plane has half the rows, 48 / 2 = 24. A value of 128 is neutral chroma, so in
    // full range a luma of 200 gives B = G = R = 200, the mean expected below.
    std::memset(nv12->baseAddressOfPlane(1), 128, nv12->bytesPerRowOfPlane(1) * 24);
    auto jpeg = JPEGCodec::encode(*nv12, 100);
    ASSERT_TRUE(jpeg);
    auto out = CVPixelBuffer::create(64, 48, kCVPixelFormatType_32BGRA);
    ASSERT_TRUE(JPEGCodec::decode(jpeg->data(), jpeg->size(), *out));
    for (double channel : meanBGR(*out)) EXPECT_NEAR(channel, 200, 4);
    // A single-component buffer is a source format the encoder refuses.
    EXPECT_FALSE(JPEGCodec::encode(*CVPixelBuffer::create(8, 8, kCVPixelFormatType_OneComponent8), 100));
}

TEST(JPEGCodec, BrokenOrMismatchedInputIsRefused) {
    auto jpeg = *JPEGCodec::encode(*solidBGRA(64, 64, 10, 20, 30), 90);
    auto out = CVPixelBuffer::create(64, 64, kCVPixelFormatType_32BGRA);
    // Truncated: the library would pad it with grey; we refuse it.
    EXPECT_FALSE(JPEGCodec::decode(jpeg.data(), jpeg.size() / 2, *out));
    // Another size than the buffer's.
    auto small = CVPixelBuffer::create(32, 64, kCVPixelFormatType_32BGRA);
    // The height matches and only the width differs, so one wrong side is enough for a refusal.
    EXPECT_FALSE(JPEGCodec::decode(jpeg.data(), jpeg.size(), *small));
    // Not a JPEG at all.
    const uint8_t noise[64] = {0x12, 0x34, 0x56};
    EXPECT_FALSE(JPEGCodec::readDimensions(noise, sizeof noise));
    EXPECT_FALSE(JPEGCodec::decode(noise, sizeof noise, *out));
    // Three bytes of a real JPEG end before the frame header that holds the dimensions.
    EXPECT_FALSE(JPEGCodec::readDimensions(jpeg.data(), 3));
    // Not a BGRA destination.
    auto nv12 = CVPixelBuffer::create(64, 64, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    EXPECT_FALSE(JPEGCodec::decode(jpeg.data(), jpeg.size(), *nv12));
    // The same data and destination succeed when paired properly, so the refusals above came from
    // what each case changed.
    EXPECT_TRUE(JPEGCodec::decode(jpeg.data(), jpeg.size(), *out));
}

}  // namespace
