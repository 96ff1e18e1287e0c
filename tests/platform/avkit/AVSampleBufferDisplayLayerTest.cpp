// The display layer stand-in: what it shows, when it fails and recovers, and its recording under
// samples queued from several threads while others read.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/avkit/AVSampleBufferDisplayLayer.h"
#include "platform/uikit/UIImage.h"

namespace platform::avkit {
namespace {

using media::CMSampleBuffer;
using media::CVPixelBuffer;
using Kind = AVSampleBufferDisplayLayer::Record::Kind;

// Makes a ready sample whose bytes all hold the same fill value, in every plane. The timing is the
// same for each sample, a thirtieth of a second long at time zero, so tests tell samples apart by
// pointer or width and not by time.
std::shared_ptr<CMSampleBuffer> sampleOf(int width, int height, media::OSType format, uint8_t fill = 0) {
    auto pixels = CVPixelBuffer::create(width, height, format);
    std::fill(pixels->baseAddress(), pixels->baseAddress() + pixels->dataSize(), fill);
    std::shared_ptr<const media::CMVideoFormatDescription> description;
    media::CMVideoFormatDescription::createForImageBuffer(pixels, &description);
    std::shared_ptr<CMSampleBuffer> sample;
    CMSampleBuffer::createReadyWithImageBuffer(pixels, description, {{1, 30}, {0, 30}, {0, 30}}, &sample);
    return sample;
}

TEST(AVSampleBufferDisplayLayerTest, ShowsTheLatestSampleAndKeepsTheNewestFewForInspection) {
    AVSampleBufferDisplayLayer layer;
    EXPECT_EQ(layer.status(), AVQueuedSampleBufferRenderingStatus::unknown);
    EXPECT_EQ(layer.snapshotImage(), nullptr);
    // With a limit of 3 and five samples, numbers 2 to 4 are kept. The limit applies to the kept
    // samples only: the accepted count and the records still cover all five.
    layer.setRetainedSampleLimit(3);
    std::vector<std::shared_ptr<CMSampleBuffer>> samples;
    for (int i = 0; i < 5; ++i) {
        // The width grows by 2 with each sample, 16, 18, 20, 22 and 24, so a record shows which
        // sample it belongs to; the last must say 24.
        samples.push_back(sampleOf(16 + 2 * i, 16, media::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange));
        layer.enqueue(samples.back());
    }
    EXPECT_EQ(layer.status(), AVQueuedSampleBufferRenderingStatus::rendering);
    EXPECT_EQ(layer.displayedSample(), samples[4]);
    EXPECT_EQ(layer.retainedSamples(), (std::vector<std::shared_ptr<CMSampleBuffer>>{samples[2], samples[3], samples[4]}));
    EXPECT_EQ(layer.acceptedCount(), 5u);
    auto records = layer.records();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[4].width, 24);
    // The record holds the thread that called enqueue, which lets callers check where their frames
    // were queued.
    EXPECT_EQ(records[4].thread, std::this_thread::get_id());

    // A plain flush keeps the picture; flushAndRemoveImage takes it away.
    layer.flush();
    EXPECT_EQ(layer.displayedSample(), samples[4]);
    layer.flushAndRemoveImage();
    EXPECT_EQ(layer.displayedSample(), nullptr);
    EXPECT_EQ(layer.records().back().kind, Kind::flushAndRemoveImage);
}

TEST(AVSampleBufferDisplayLayerTest, ASampleItCannotShowFailsTheLayerUntilAFlush) {
    // Three kinds of input the layer refuses: no sample at all, a planar layout with three planes,
    // and a depth format that holds no colour picture.
    const struct {
        const char* name;
        std::shared_ptr<CMSampleBuffer> sample;
    } cases[] = {
        {"null", nullptr},
        {"I420 picture", sampleOf(16, 16, media::kCVPixelFormatType_420YpCbCr8Planar)},
        {"depth map", sampleOf(16, 16, media::kCVPixelFormatType_DepthFloat32)},
    };
    for (const auto& c : cases) {
        // A new layer for each case keeps the failure and the counts of one case out of the next.
        AVSampleBufferDisplayLayer layer;
        auto good = sampleOf(16, 16, media::kCVPixelFormatType_32BGRA);
        layer.enqueue(good);
        layer.enqueue(c.sample);
        EXPECT_EQ(layer.status(), AVQueuedSampleBufferRenderingStatus::failed) << c.name;
        EXPECT_FALSE(layer.error().empty()) << c.name;
        // Failed: a good sample is dropped too, and the last picture stays.
        layer.enqueue(sampleOf(32, 32, media::kCVPixelFormatType_32BGRA));
        EXPECT_EQ(layer.displayedSample(), good) << c.name;
        // Only the first good sample counts. Neither the refused sample nor the one dropped while
        // failed adds to the number.
        EXPECT_EQ(layer.acceptedCount(), 1u) << c.name;
        layer.flush();
        // The flush clears status and error but not the count: the status goes back to unknown, as
        // on a new layer, and the next good sample brings the count to 2.
        EXPECT_EQ(layer.status(), AVQueuedSampleBufferRenderingStatus::unknown) << c.name;
        EXPECT_TRUE(layer.error().empty()) << c.name;
        layer.enqueue(sampleOf(32, 32, media::kCVPixelFormatType_32BGRA));
        EXPECT_EQ(layer.acceptedCount(), 2u) << c.name;
    }
}

TEST(AVSampleBufferDisplayLayerTest, TheSnapshotConvertsNV12WithTheMatrixOfItsRange) {
    // Mid grey luma with neutral chroma: full range shows it as is, video range stretches it.
    for (auto [format, expected] : {std::pair{media::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 128},
                                    std::pair{media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 130}}) {
        // The fill of 128 lands in both planes, giving mid luma and neutral chroma, so all colour
        // channels come out equal. Full range leaves 128; video range gives (128 - 16) * 255 /
        // 219, about 130.
        auto sample = sampleOf(8, 8, format, 128);
        AVSampleBufferDisplayLayer layer;
        layer.enqueue(sample);
        auto image = layer.snapshotImage();
        ASSERT_TRUE(image);
        const uint32_t pixel = image->pixel(3, 3);
        // The tolerance of 2 leaves room for rounding, yet a result of 127 or less would fail the
        // video range case.
        EXPECT_NEAR(static_cast<int>((pixel >> 8) & 0xFF), expected, 2);
        EXPECT_EQ(pixel >> 24, 0xFFu);
    }
}

TEST(AVSampleBufferDisplayLayerTest, RecordsEveryCallFromConcurrentThreadsWithoutLosingOne) {
    AVSampleBufferDisplayLayer layer;
    constexpr int kThreads = 4, kSamples = 200;
    std::atomic<bool> reading{true};
    // The reader runs beside the writers so that copies of the records and samples are taken while
    // they change.
    std::thread reader([&] {
        while (reading) {
            (void)layer.records();
            (void)layer.status();
            (void)layer.retainedSamples();
            (void)layer.snapshotImage();
            // Setting the frame must leave no record: the count below takes every record that is
            // not an enqueue for a flush, and expects just the four writer threads.
            layer.setFrame({0, 0, 10, 10});
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            auto sample = sampleOf(16 + 2 * t, 16, media::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
            for (int i = 0; i < kSamples; ++i) {
                layer.enqueue(sample);
                // This is true for i = 0, 50, 100 and 150, so each writer flushes 4 times and all
                // of them 16 times, which is 800 / 50.
                if (i % 50 == 0) layer.flush();
            }
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_TRUE(layer.waitForAccepted(kThreads * kSamples, std::chrono::seconds(5)));
    // The flag must be cleared before the join, as the reader loops until it sees it.
    reading = false;
    reader.join();

    auto records = layer.records();
    size_t enqueues = 0, flushes = 0;
    std::set<std::thread::id> threads;
    for (const auto& r : records) {
        (r.kind == Kind::enqueue ? enqueues : flushes)++;
        threads.insert(r.thread);
        if (r.kind == Kind::enqueue) {
            // Each sample is valid, so an enqueue must be accepted wherever the flushes of other
            // threads fall.
            EXPECT_TRUE(r.accepted);
        }
    }
    EXPECT_EQ(enqueues, static_cast<size_t>(kThreads * kSamples));
    EXPECT_EQ(flushes, static_cast<size_t>(kThreads * kSamples / 50));
    EXPECT_EQ(threads.size(), static_cast<size_t>(kThreads));
    EXPECT_EQ(layer.acceptedCount(), static_cast<size_t>(kThreads * kSamples));
    // One more than was ever accepted can't be reached, so the wait must end by its time limit and
    // return false.
    EXPECT_FALSE(layer.waitForAccepted(kThreads * kSamples + 1, std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace platform::avkit
