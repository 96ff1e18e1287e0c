/*
 * Checks copying between pixel buffers and flat byte arrays, wrapping a pixel buffer in a sample
 * buffer, and the text helpers for error codes, pixel formats and stream ids. Flat data is the
 * planes laid end to end with the buffer's own row strides, so sizes are taken from a real buffer
 * and not computed from width and height. Refused input gives an empty result or a null buffer,
 * not an exception.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "Pelorix/Extensions/PixelBufferExtensions.h"
#include "Pelorix/Extensions/StringExtensions.h"

namespace pelorix::sdk {
namespace {

using namespace platform::media;

// Fills byte i with i * 7 + 3 modulo 256: 3, 10, 17 and so on, reaching 255 at index 36 and
// wrapping to 6 at index 37. As 7 is odd, the sequence repeats only after 256 bytes, so a shifted
// or swapped plane is unlikely to compare equal.
std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    return data;
}

TEST(PixelBufferExtensions, FlatDataOfABiPlanarBufferIsLumaThenChroma) {
    auto buffer = CVPixelBuffer::create(64, 48, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
    ASSERT_TRUE(buffer);
    std::fill_n(buffer->baseAddressOfPlane(0), buffer->bytesPerRowOfPlane(0) * 48, 0x11);
    // 4:2:0 chroma has half the rows of luma, so 48 luma rows go with 24 chroma rows.
    std::fill_n(buffer->baseAddressOfPlane(1), buffer->bytesPerRowOfPlane(1) * 24, 0x22);
    auto data = dataFromPixelBuffer(buffer);
    size_t luma = buffer->bytesPerRowOfPlane(0) * 48;
    size_t chroma = buffer->bytesPerRowOfPlane(1) * 24;
    ASSERT_EQ(data.size(), luma + chroma);
    EXPECT_TRUE(std::all_of(data.begin(), data.begin() + luma, [](uint8_t b) { return b == 0x11; }));
    EXPECT_TRUE(std::all_of(data.begin() + luma, data.end(), [](uint8_t b) { return b == 0x22; }));
    // Access to the bytes needs a lock; the copy must have released it by the time it returns.
    EXPECT_FALSE(buffer->isLocked());
}

TEST(PixelBufferExtensions, FlatDataRoundTripsForPlanarFormats) {
    for (OSType format : {kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, kCVPixelFormatType_420YpCbCr8Planar}) {
        // Made only to learn the byte count for this format. The odd size 33 x 17 makes the halved
        // chroma dimensions round.
        auto source = CVPixelBuffer::create(33, 17, format);
        auto flat = pattern(source->dataSize());
        auto filled = pixelBufferFrom(flat, 33, 17, format);
        ASSERT_TRUE(filled) << toString(format);
        EXPECT_EQ(dataFromPixelBuffer(filled), flat) << toString(format);
        EXPECT_FALSE(filled->isLocked());
    }
}

TEST(PixelBufferExtensions, ShortDataIsRefusedInsteadOfOverread) {
    auto probe = CVPixelBuffer::create(64, 64, kCVPixelFormatType_420YpCbCr8Planar);
    // One byte less than the planes need is the tightest case that must be refused.
    auto tooShort = pattern(probe->dataSize() - 1);
    EXPECT_FALSE(pixelBufferFrom(tooShort, 64, 64, kCVPixelFormatType_420YpCbCr8Planar));
    EXPECT_FALSE(pixelBufferFrom({}, 64, 64, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange));
    EXPECT_FALSE(pixelBufferFrom(pattern(100), 0, 64, kCVPixelFormatType_420YpCbCr8Planar));
    EXPECT_FALSE(pixelBufferFrom(pattern(100), 8, 8, 0));
}

TEST(PixelBufferExtensions, PackedFormatsHaveNoPlanesToCopy) {
    auto packed = CVPixelBuffer::create(8, 8, kCVPixelFormatType_32BGRA);
    std::fill_n(packed->baseAddress(), packed->dataSize(), 0xAB);
    EXPECT_TRUE(dataFromPixelBuffer(packed).empty());
    // An 8 x 8 BGRA image needs at least 256 bytes, yet 16 are accepted: with no planes nothing is
    // measured or copied. The first byte stays 0, where a copied pattern would have put 3.
    auto made = pixelBufferFrom(pattern(16), 8, 8, kCVPixelFormatType_32BGRA);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->baseAddress()[0], 0);
    EXPECT_TRUE(dataFromPixelBuffer(nullptr).empty());
}

TEST(PixelBufferExtensions, SampleBufferIsMarkedForImmediateDisplay) {
    auto pixels = CVPixelBuffer::create(16, 16, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    auto sample = sampleBufferFrom(pixels);
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->imageBuffer(), pixels);
    EXPECT_EQ(sample->presentationTimeStamp(), CMTime::zero());
    EXPECT_EQ(sample->sampleAttachment(0, kCMSampleAttachmentKey_DisplayImmediately), CMAttachmentValue(true));
}

TEST(PixelBufferExtensions, SampleBufferFailurePrintsAndGivesNothing) {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(sampleBufferFrom(nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Cannot create sample buffer\n");
}

TEST(PixelBufferExtensions, SampleBufferErrorNames) {
    EXPECT_EQ(sampleBufferErrorName(-12730), "AllocationFailed");
    EXPECT_EQ(sampleBufferErrorName(-12743), "InvalidMediaFormat");
    EXPECT_EQ(sampleBufferErrorName(-16751), "DataCanceled");
    // A code without a name gives an empty string, and so does 0, the success status.
    EXPECT_EQ(sampleBufferErrorName(-12745), "");
    EXPECT_EQ(sampleBufferErrorName(0), "");
}

TEST(PixelFormatText, NamesAndUnknown) {
    EXPECT_EQ(toString(1111970369u), "kCVPixelFormatType_32BGRA");
    EXPECT_EQ(toString(0u), "Unknown type");
}

TEST(StringUnpack, SplitsStreamIds) {
    struct Case {
        std::string text;
        std::pair<std::string, std::string> expected;
    };
    // Empty pieces do not count, and the text is split only if exactly two pieces remain: "a||b"
    // gives a and b. With one piece ("a|"), three ("a|b|c") or none ("|"), the whole text comes
    // back first and the second part is empty.
    for (const Case& c : {Case{"PA_1|TR_2", {"PA_1", "TR_2"}}, Case{"PA_1", {"PA_1", ""}}, Case{"a|b|c", {"a|b|c", ""}},
                          Case{"|a|b", {"a", "b"}}, Case{"a||b", {"a", "b"}}, Case{"a|", {"a|", ""}},
                          Case{"", {"", ""}}, Case{"|", {"|", ""}}}) {
        EXPECT_EQ(unpack(c.text), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace pelorix::sdk
