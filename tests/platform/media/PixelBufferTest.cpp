#include <gtest/gtest.h>

#include <cmath>

#include "platform/media/CMSampleBuffer.h"
#include "platform/media/CVPixelBuffer.h"
#include "platform/media/PixelFormat.h"

namespace platform::media {
namespace {

TEST(CVPixelBuffer, PlaneLayoutPerFormat) {
    struct Case {
        OSType format;
        int width, height;
        size_t planes;
        std::vector<std::pair<int, int>> planeSizes;  // width, height of each plane
        std::vector<size_t> minBytesPerRow;
    };
    for (const Case& c : {
             Case{kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 640, 480, 2, {{640, 480}, {320, 240}}, {640, 640}},
             Case{kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 641, 481, 2, {{641, 481}, {321, 241}}, {641, 642}},
             Case{kCVPixelFormatType_420YpCbCr8Planar,
                  320,
                  240,
                  3,
                  {{320, 240}, {160, 120}, {160, 120}},
                  {320, 160, 160}},
             Case{kCVPixelFormatType_32BGRA, 100, 50, 0, {}, {}},
         }) {
        auto buffer = CVPixelBuffer::create(c.width, c.height, c.format);
        ASSERT_TRUE(buffer);
        ASSERT_EQ(buffer->planeCount(), c.planes);
        size_t total = 0;
        for (size_t i = 0; i < c.planes; ++i) {
            EXPECT_EQ(buffer->widthOfPlane(i), c.planeSizes[i].first);
            EXPECT_EQ(buffer->heightOfPlane(i), c.planeSizes[i].second);
            EXPECT_GE(buffer->bytesPerRowOfPlane(i), c.minBytesPerRow[i]);
            EXPECT_EQ(buffer->bytesPerRowOfPlane(i) % 64, 0u);
            total += buffer->bytesPerRowOfPlane(i) * static_cast<size_t>(buffer->heightOfPlane(i));
        }
        if (c.planes == 0) {
            EXPECT_GE(buffer->bytesPerRow(), static_cast<size_t>(c.width) * 4);
            total = buffer->bytesPerRow() * static_cast<size_t>(c.height);
        }
        EXPECT_EQ(buffer->dataSize(), total);
        EXPECT_EQ(buffer->baseAddressOfPlane(c.planes), nullptr);
        EXPECT_EQ(buffer->bytesPerRowOfPlane(c.planes), 0u);
    }
}

TEST(CVPixelBuffer, RefusesBadSizesAndFormats) {
    EXPECT_FALSE(CVPixelBuffer::create(0, 10, kCVPixelFormatType_32BGRA));
    EXPECT_FALSE(CVPixelBuffer::create(10, -1, kCVPixelFormatType_32BGRA));
    EXPECT_FALSE(CVPixelBuffer::create(CVPixelBuffer::kMaxSide + 1, 10, kCVPixelFormatType_32BGRA));
    EXPECT_FALSE(CVPixelBuffer::create(10, 10, fourCharCode("zzzz")));
}

TEST(CVPixelBuffer, LockCountsMustBalance) {
    auto buffer = CVPixelBuffer::create(16, 16, kCVPixelFormatType_32BGRA);
    EXPECT_FALSE(buffer->unlockBaseAddress(CVPixelBufferLockFlags::readOnly));
    EXPECT_TRUE(buffer->lockBaseAddress(CVPixelBufferLockFlags::readOnly));
    EXPECT_TRUE(buffer->isLocked());
    EXPECT_FALSE(buffer->unlockBaseAddress(CVPixelBufferLockFlags::readWrite));
    EXPECT_TRUE(buffer->unlockBaseAddress(CVPixelBufferLockFlags::readOnly));
    EXPECT_FALSE(buffer->isLocked());
    {
        CVPixelBufferLock lock(*buffer, CVPixelBufferLockFlags::readWrite);
        EXPECT_TRUE(buffer->isLocked());
    }
    EXPECT_FALSE(buffer->isLocked());
}

TEST(PixelFormat, NameTable) {
    EXPECT_EQ(pixelFormatNameTable().size(), 91u);
    EXPECT_EQ(pixelFormatName(1111970369), "kCVPixelFormatType_32BGRA");
    EXPECT_EQ(pixelFormatName(32), "kCVPixelFormatType_32ARGB");
    EXPECT_EQ(pixelFormatName(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange),
              "kCVPixelFormatType_420YpCbCr8BiPlanarFullRange");
    EXPECT_FALSE(pixelFormatName(0));
    EXPECT_EQ(pixelFormatNameTable().front().name, "kCVPixelFormatType_TwoComponent8");
    EXPECT_EQ(pixelFormatNameTable().back().name, "kCVPixelFormatType_128RGBAFloat");
}

TEST(CMSampleBuffer, WrapsAMatchingImageBuffer) {
    auto pixels = CVPixelBuffer::create(64, 32, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    std::shared_ptr<const CMVideoFormatDescription> description;
    ASSERT_EQ(CMVideoFormatDescription::createForImageBuffer(pixels, &description), noErr);
    EXPECT_EQ(description->dimensions(), (CMVideoDimensions{64, 32}));
    EXPECT_EQ(description->mediaSubType(), kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);

    std::shared_ptr<CMSampleBuffer> sample;
    CMSampleTimingInfo timing{CMTime::zero(), CMTime::fromSeconds(1.5, 600), CMTime::invalid()};
    ASSERT_EQ(CMSampleBuffer::createReadyWithImageBuffer(pixels, description, timing, &sample), noErr);
    EXPECT_EQ(sample->imageBuffer(), pixels);
    EXPECT_DOUBLE_EQ(sample->presentationTimeStamp().seconds(), 1.5);
    EXPECT_TRUE(sample->sampleAttachmentsArray(false).empty());
    EXPECT_EQ(sample->sampleAttachmentsArray(true).size(), 1u);
    EXPECT_TRUE(sample->setSampleAttachment(0, kCMSampleAttachmentKey_DisplayImmediately, true));
    EXPECT_FALSE(sample->setSampleAttachment(1, kCMSampleAttachmentKey_DisplayImmediately, true));
    EXPECT_EQ(sample->sampleAttachment(0, kCMSampleAttachmentKey_DisplayImmediately), CMAttachmentValue(true));
    sample->setAttachment("orientation", int64_t{6});
    EXPECT_EQ(sample->attachment("orientation"), CMAttachmentValue(int64_t{6}));
}

TEST(CMSampleBuffer, RefusesMissingOrMismatchedInput) {
    std::shared_ptr<const CMVideoFormatDescription> description;
    EXPECT_EQ(CMVideoFormatDescription::createForImageBuffer(nullptr, &description),
              kCMFormatDescriptionError_InvalidParameter);
    auto small = CVPixelBuffer::create(16, 16, kCVPixelFormatType_32BGRA);
    auto large = CVPixelBuffer::create(32, 16, kCVPixelFormatType_32BGRA);
    ASSERT_EQ(CMVideoFormatDescription::createForImageBuffer(small, &description), noErr);
    std::shared_ptr<CMSampleBuffer> sample;
    EXPECT_EQ(CMSampleBuffer::createReadyWithImageBuffer(large, description, {}, &sample),
              kCMSampleBufferError_InvalidMediaFormat);
    EXPECT_FALSE(sample);
    EXPECT_EQ(CMSampleBuffer::createReadyWithImageBuffer(nullptr, description, {}, &sample),
              kCMSampleBufferError_RequiredParameterMissing);
}

TEST(CMSampleBuffer, CarriesAudioFramesAsSamples) {
    const AudioStreamBasicDescription stereo{44100, kAudioFormatLinearPCM, 2, 16};
    std::shared_ptr<CMSampleBuffer> sample;
    CMSampleTimingInfo timing{CMTime{1, 44100}, CMTime::fromSeconds(2.0, 1000), CMTime::invalid()};
    ASSERT_EQ(CMSampleBuffer::createReadyWithAudioData(stereo, std::vector<uint8_t>(1024 * 4, 7), timing, &sample),
              noErr);
    EXPECT_EQ(sample->mediaType(), kCMMediaType_Audio);
    EXPECT_EQ(sample->numSamples(), 1024u);
    EXPECT_EQ(sample->audioStreamBasicDescription(), stereo);
    EXPECT_EQ(sample->dataBuffer().size(), 4096u);
    EXPECT_FALSE(sample->imageBuffer());
    EXPECT_FALSE(sample->formatDescription());
    EXPECT_DOUBLE_EQ(sample->presentationTimeStamp().seconds(), 2.0);
    EXPECT_TRUE(sample->setSampleAttachment(1023, kCMSampleAttachmentKey_DisplayImmediately, false));
    EXPECT_FALSE(sample->setSampleAttachment(1024, kCMSampleAttachmentKey_DisplayImmediately, false));

    // Video sample buffers keep their one sample and their media type.
    auto pixels = CVPixelBuffer::create(16, 16, kCVPixelFormatType_32BGRA);
    std::shared_ptr<const CMVideoFormatDescription> description;
    ASSERT_EQ(CMVideoFormatDescription::createForImageBuffer(pixels, &description), noErr);
    ASSERT_EQ(CMSampleBuffer::createReadyWithImageBuffer(pixels, description, {}, &sample), noErr);
    EXPECT_EQ(sample->mediaType(), kCMMediaType_Video);
    EXPECT_FALSE(sample->audioStreamBasicDescription());
    EXPECT_TRUE(sample->dataBuffer().empty());
}

TEST(CMSampleBuffer, RefusesAudioThatIsNotWholeFramesOf16BitPcm) {
    const struct {
        const char* name;
        AudioStreamBasicDescription format;
        size_t bytes;
        OSStatus status;
    } cases[] = {
        {"empty", {48000, kAudioFormatLinearPCM, 1, 16}, 0, kCMSampleBufferError_RequiredParameterMissing},
        {"half a frame", {48000, kAudioFormatLinearPCM, 2, 16}, 6, kCMSampleBufferError_InvalidMediaFormat},
        {"no channels", {48000, kAudioFormatLinearPCM, 0, 16}, 4, kCMSampleBufferError_InvalidMediaFormat},
        {"zero rate", {0, kAudioFormatLinearPCM, 1, 16}, 4, kCMSampleBufferError_InvalidMediaFormat},
        {"infinite rate", {INFINITY, kAudioFormatLinearPCM, 1, 16}, 4, kCMSampleBufferError_InvalidMediaFormat},
        {"float samples", {48000, kAudioFormatLinearPCM, 1, 32}, 8, kCMSampleBufferError_InvalidMediaFormat},
        {"not pcm", {48000, fourCharCode("aac "), 1, 16}, 4, kCMSampleBufferError_InvalidMediaFormat},
    };
    for (const auto& c : cases) {
        std::shared_ptr<CMSampleBuffer> sample;
        EXPECT_EQ(CMSampleBuffer::createReadyWithAudioData(c.format, std::vector<uint8_t>(c.bytes), {}, &sample),
                  c.status)
            << c.name;
        EXPECT_FALSE(sample) << c.name;
    }
}

TEST(CMVideoFormatDescription, MadeFromAFormatAndASize) {
    auto description = CMVideoFormatDescription::create(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, {1280, 720});
    ASSERT_TRUE(description);
    EXPECT_EQ(description->mediaType(), kCMMediaType_Video);
    EXPECT_EQ(description->dimensions(), (CMVideoDimensions{1280, 720}));
    EXPECT_TRUE(description->matchesImageBuffer(
        *CVPixelBuffer::create(1280, 720, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange)));
    EXPECT_FALSE(CMVideoFormatDescription::create(kCVPixelFormatType_32BGRA, {0, 720}));
}

TEST(CMTime, FromSecondsGuardsNonFiniteInput) {
    EXPECT_EQ(CMTime::fromSeconds(2.0, 1000), (CMTime{2000, 1000}));
    EXPECT_FALSE(CMTime::fromSeconds(std::nan(""), 1000).isValid());
    EXPECT_FALSE(CMTime::fromSeconds(1e300, 1000).isValid());
    EXPECT_FALSE(CMTime::fromSeconds(1.0, 0).isValid());
    EXPECT_EQ(CMTime::invalid().seconds(), 0.0);
}

}  // namespace
}  // namespace platform::media
