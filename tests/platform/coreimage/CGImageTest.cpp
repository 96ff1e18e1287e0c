// Drawing a bitmap image into a new pixel buffer through a bitmap context: the layouts that fit a
// pixel format give its bytes, every other combination gives nothing.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>

#include "platform/coreimage/CGImage.h"
#include "platform/media/PixelFormat.h"

namespace platform::coreimage {
namespace {

using namespace platform::media;
using Bytes = std::array<uint8_t, 4>;

// 3x2 BGRA image of one colour: blue 10, green 20, red 30, alpha 200.
std::shared_ptr<CGImage> colourImage() {
    // cv::Mat takes rows before columns, so (2, 3) is 3 wide and 2 high.
    return CGImage::create(cv::Mat(2, 3, CV_8UC4, cv::Scalar(10, 20, 30, 200)));
}

TEST(CGImageTest, ToPixelBufferDrawsOnlyThroughAContextThatFitsThePixelFormat) {
    const auto rgb = CGColorSpaceCreateDeviceRGB();
    const auto grey = CGColorSpaceCreateDeviceGray();
    // Expected bytes are in memory order. With a premultiplied layout the colours pass unscaled:
    // red stays 30 and is not multiplied by 200 / 255, as the image's colours count as
    // premultiplied already. A skip layout writes 255 in place of the alpha. Grey is the weighted
    // sum 0.299 * 30 + 0.587 * 20 + 0.114 * 10, about 22.
    const struct {
        std::string name;
        OSType format;
        std::shared_ptr<CGColorSpace> space;
        CGImageAlphaInfo alpha;
        std::optional<Bytes> firstPixel;  // nothing: no buffer
    } cases[] = {
        {"ARGB premultiplied first", kCVPixelFormatType_32ARGB, rgb, CGImageAlphaInfo::premultipliedFirst, Bytes{200, 30, 20, 10}},
        {"ARGB skip first", kCVPixelFormatType_32ARGB, rgb, CGImageAlphaInfo::noneSkipFirst, Bytes{255, 30, 20, 10}},
        {"RGBA premultiplied last", kCVPixelFormatType_32RGBA, rgb, CGImageAlphaInfo::premultipliedLast, Bytes{30, 20, 10, 200}},
        {"RGBA skip last", kCVPixelFormatType_32RGBA, rgb, CGImageAlphaInfo::noneSkipLast, Bytes{30, 20, 10, 255}},
        {"grey", kCVPixelFormatType_OneComponent8, grey, CGImageAlphaInfo::none, Bytes{22, 0, 0, 0}},
        // The layout does not fit the format.
        {"ARGB with a last layout", kCVPixelFormatType_32ARGB, rgb, CGImageAlphaInfo::premultipliedLast, std::nullopt},
        {"RGBA with a first layout", kCVPixelFormatType_32RGBA, rgb, CGImageAlphaInfo::noneSkipFirst, std::nullopt},
        {"BGRA in big-endian byte order", kCVPixelFormatType_32BGRA, rgb, CGImageAlphaInfo::premultipliedFirst, std::nullopt},
        {"one component with RGB", kCVPixelFormatType_OneComponent8, rgb, CGImageAlphaInfo::noneSkipLast, std::nullopt},
        {"ARGB with grey", kCVPixelFormatType_32ARGB, grey, CGImageAlphaInfo::none, std::nullopt},
        {"planar", kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, rgb, CGImageAlphaInfo::noneSkipFirst, std::nullopt},
        {"float", kCVPixelFormatType_OneComponent32Float, grey, CGImageAlphaInfo::none, std::nullopt},
        // Combinations no bitmap context takes.
        {"straight alpha first", kCVPixelFormatType_32ARGB, rgb, CGImageAlphaInfo::first, std::nullopt},
        {"straight alpha last", kCVPixelFormatType_32RGBA, rgb, CGImageAlphaInfo::last, std::nullopt},
        {"RGB without alpha byte", kCVPixelFormatType_32ARGB, rgb, CGImageAlphaInfo::none, std::nullopt},
        {"grey with alpha", kCVPixelFormatType_OneComponent8, grey, CGImageAlphaInfo::premultipliedLast, std::nullopt},
        {"no colour space", kCVPixelFormatType_32ARGB, nullptr, CGImageAlphaInfo::premultipliedFirst, std::nullopt},
        {"not a pixel format", 0x12345678, rgb, CGImageAlphaInfo::premultipliedFirst, std::nullopt},
    };
    const auto image = colourImage();
    ASSERT_TRUE(image);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto buffer = image->toPixelBuffer(c.format, c.space, c.alpha);
        // A buffer must exist exactly when bytes are expected. The check is fatal because the code
        // below reads both; cases that rightly give no buffer end at the next line.
        ASSERT_EQ(buffer != nullptr, c.firstPixel.has_value());
        if (!buffer) continue;
        EXPECT_EQ(buffer->pixelFormatType(), c.format);
        EXPECT_EQ(buffer->width(), 3);
        EXPECT_EQ(buffer->height(), 2);
        // The pixels are read only while this lock is held. It is declared after the buffer, so at
        // the end of each pass the lock goes first and the buffer after it.
        CVPixelBufferLock lock(*buffer, CVPixelBufferLockFlags::readOnly);
        // A one-component pixel is a single byte, so the three zeros that fill up the grey case's
        // expected bytes are never compared.
        const size_t bytes = c.format == kCVPixelFormatType_OneComponent8 ? 1 : 4;
        for (int row = 0; row < 2; ++row) {
            // Rows are stepped by the buffer's own stride, which may be larger than the 12 bytes
            // that three four-byte pixels take.
            const uint8_t* p = std::as_const(*buffer).baseAddress() + row * buffer->bytesPerRow();
            for (int x = 0; x < 3; ++x) {
                for (size_t i = 0; i < bytes; ++i) {
                    // A difference of 1 is allowed for rounding in the colour conversion.
                    EXPECT_NEAR(p[x * bytes + i], (*c.firstPixel)[i], 1) << "pixel " << x << "," << row << " byte " << i;
                }
            }
        }
    }
}

TEST(CGImageTest, GreyImagesSpreadIntoEveryColourChannel) {
    auto image = CGImage::create(cv::Mat(4, 4, CV_8UC1, cv::Scalar(77)));
    ASSERT_TRUE(image);
    auto buffer = image->toPixelBuffer(kCVPixelFormatType_32ARGB, CGColorSpaceCreateDeviceRGB(), CGImageAlphaInfo::noneSkipFirst);
    ASSERT_TRUE(buffer);
    CVPixelBufferLock lock(*buffer, CVPixelBufferLockFlags::readOnly);
    // One stride down and 4 bytes in is the second pixel of the second row, so a wrong stride or
    // pixel size would show here and not only at the start of the buffer.
    const uint8_t* p = std::as_const(*buffer).baseAddress() + buffer->bytesPerRow() + 4;
    // The skipped alpha byte comes first as 255, followed by the one grey value in red, green and
    // blue.
    EXPECT_EQ((Bytes{p[0], p[1], p[2], p[3]}), (Bytes{255, 77, 77, 77}));
}

}  // namespace
}  // namespace platform::coreimage
