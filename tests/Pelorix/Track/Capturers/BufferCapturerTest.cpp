// Buffer capture end to end: pixel and sample buffers from the app through the capture hand-off to
// a real WebRTC video source, and from there to a renderer of the track; the output-size rule; the
// frames the hand-off refuses; and the capture interceptor.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "Pelorix/Extensions/WebRTCFactory.h"
#include "Pelorix/Extensions/CaptureHandOff.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Track/Capturers/BufferCapturer.h"
#include "Pelorix/Track/Capturers/VideoCaptureInterceptor.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "Pelorix/Track/TrackTestSupport.h"
#include "Pelorix/Types/Errors.h"
#include "platform/media/PixelFormat.h"
#include "support/LogCapture.h"

namespace pelorix::sdk {
namespace {

using namespace platform::media;
using platform::webrtc::RTCVideoRotation;
using testing::RecordingCapturerDelegate;
using testing::RecordingRenderer;

constexpr OSType kNV12 = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
constexpr OSType kBGRA = kCVPixelFormatType_32BGRA;

// A buffer of one flat colour: luma `y` for NV12 (chroma neutral), grey `y` in every channel for
// BGRA; other formats stay zeroed.
std::shared_ptr<CVPixelBuffer> flatBuffer(int width, int height, OSType format, uint8_t y) {
    auto buffer = CVPixelBuffer::create(width, height, format);
    CVPixelBufferLock lock(*buffer, CVPixelBufferLockFlags::readWrite);
    if (format == kNV12) {
        std::memset(buffer->baseAddressOfPlane(0), y, buffer->bytesPerRowOfPlane(0) * buffer->heightOfPlane(0));
        std::memset(buffer->baseAddressOfPlane(1), 128, buffer->bytesPerRowOfPlane(1) * buffer->heightOfPlane(1));
    } else if (format == kBGRA) {
        for (int row = 0; row < height; ++row) {
            uint8_t* p = buffer->baseAddress() + row * buffer->bytesPerRow();
            for (int x = 0; x < width; ++x) {
                p[4 * x] = p[4 * x + 1] = p[4 * x + 2] = y;
                p[4 * x + 3] = 255;
            }
            // Row padding holds bright garbage that must never reach the frame.
            std::memset(p + 4 * width, 255, buffer->bytesPerRow() - 4 * width);
        }
    }
    return buffer;
}

class BufferCapturerTest : public ::testing::Test {
protected:
    void make(BufferCaptureOptions options) {
        track = LocalVideoTrack::createBufferTrack("buffer", Track::Source::screenShareVideo, options);
        capturer = std::dynamic_pointer_cast<BufferCapturer>(track->capturer());
        ASSERT_TRUE(capturer);
        track->add(renderer);
        capturer->add(observer);
    }
    // Frames 100 ms apart, so a frame-rate limit never drops one.
    void push(const std::shared_ptr<CVPixelBuffer>& buffer, RTCVideoRotation rotation = RTCVideoRotation::rotation0) {
        timeNs += 100'000'000;
        capturer->capture(buffer, timeNs, rotation);
    }

    int64_t timeNs = 1'000'000'000;
    std::shared_ptr<LocalVideoTrack> track;
    std::shared_ptr<BufferCapturer> capturer;
    std::shared_ptr<RecordingRenderer> renderer = std::make_shared<RecordingRenderer>();
    std::shared_ptr<RecordingCapturerDelegate> observer = std::make_shared<RecordingCapturerDelegate>();
};

// The output-size rule: the frame fitted into a square of the options' larger side (up or down) and
// made encode-safe; that is the capturer's size and what the source is asked for. The source only
// scales down, so a frame smaller than the request keeps its size, cropped by libwebrtc's adapter to
// the requested aspect ratio where that differs by a row or a column.
struct OutputSizeCase {
    Dimensions options, frame, capturerSize, rendered;
};

const OutputSizeCase kOutputSizeCases[] = {
    {{1920, 1080}, {1280, 720}, {1920, 1080}, {1280, 720}},  // fitted up to the 1920 square
    {{1920, 1080}, {720, 1280}, {1080, 1920}, {720, 1280}},  // portrait
    {{640, 480}, {1920, 1080}, {640, 360}, {640, 360}},      // fitted down
    {{640, 480}, {720, 1280}, {360, 640}, {360, 640}},
    {{1280, 720}, {1000, 563}, {1280, 720}, {1000, 562}},  // 720.64 truncated; the source crops to 16:9
    {{1000, 500}, {1000, 563}, {1000, 564}, {998, 563}},   // a side made even
    {{1920, 1080}, {640, 480}, {1920, 1440}, {640, 480}},
    {{1920, 1080}, {33, 17}, {1920, 990}, {32, 17}},  // 989.09 truncated, made even
};

TEST_F(BufferCapturerTest, OutputSizeIsTheFrameFittedToTheOptionsAndTheSourceOnlyScalesDown) {
    for (const auto& c : kOutputSizeCases) {
        for (OSType format : {kNV12, kBGRA}) {
            SCOPED_TRACE(c.options.description() + " " + c.frame.description() + (format == kNV12 ? " NV12" : " BGRA"));
            renderer = std::make_shared<RecordingRenderer>();
            observer = std::make_shared<RecordingCapturerDelegate>();
            make(BufferCaptureOptions(c.options, 30));
            const size_t before = renderer->events().size();
            push(flatBuffer(c.frame.width, c.frame.height, format, 120));
            auto frames = renderer->events();
            ASSERT_EQ(frames.size(), before + 1) << "frames reach the track's renderer synchronously";
            EXPECT_EQ(frames.back().width, c.rendered.width);
            EXPECT_EQ(frames.back().height, c.rendered.height);
            EXPECT_NEAR(frames.back().meanY, format == kNV12 ? 120 : 119, 3);
            EXPECT_EQ(capturer->dimensions(), c.capturerSize);
            auto events = observer->waitForCount(1);
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].dimensions, c.capturerSize) << "the size event carries the rule's size";
        }
    }
}

TEST_F(BufferCapturerTest, RepeatedFramesKeepTheSizeAndAChangeOfFrameOrOptionsAppliesAgain) {
    make(BufferCaptureOptions(Dimensions(640, 480), 30));
    const OutputSizeCase steps[] = {
        {{640, 480}, {1920, 1080}, {640, 360}, {640, 360}},
        {{640, 480}, {1920, 1080}, {640, 360}, {640, 360}},  // the same again
        {{640, 480}, {720, 1280}, {360, 640}, {360, 640}},   // another frame size
        {{640, 480}, {1920, 1080}, {640, 360}, {640, 360}},  // and back
        {{1280, 720}, {1920, 1080}, {1280, 720}, {1280, 720}},  // other options, same frames
        // Frames smaller than the options' square: the size is the square's, the frames stay as
        // they are.
        {{1920, 1080}, {640, 480}, {1920, 1440}, {640, 480}},
        {{1920, 1080}, {480, 640}, {1440, 1920}, {480, 640}},
        {{1920, 1080}, {1280, 720}, {1920, 1080}, {1280, 720}},
        {{640, 360}, {1920, 1080}, {640, 360}, {640, 360}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.options.description() + " " + step.frame.description());
        capturer->setOptions(BufferCaptureOptions(step.options, 30));
        const size_t before = renderer->events().size();
        push(flatBuffer(step.frame.width, step.frame.height, kNV12, 80));
        auto frames = renderer->events();
        ASSERT_EQ(frames.size(), before + 1);
        EXPECT_EQ(frames.back().width, step.rendered.width);
        EXPECT_EQ(frames.back().height, step.rendered.height);
        EXPECT_EQ(capturer->dimensions(), step.capturerSize);
    }
}

// A renderer that keeps every frame it is given, as a sink that queues frames does.
class KeepingRenderer : public VideoRenderer {
public:
    bool adaptiveStreamIsEnabled() const override { return true; }
    platform::webrtc::RTCSize adaptiveStreamSize() const override { return {}; }
    void renderFrame(const std::optional<platform::webrtc::RTCVideoFrame>& frame) override {
        if (!frame || !frame->buffer()) return;
        std::lock_guard lock(mutex);
        frames.push_back(*frame);
    }
    static double meanY(const platform::webrtc::RTCVideoFrame& frame) {
        auto i420 = frame.buffer()->toI420();
        double sum = 0;
        for (int y = 0; y < i420->height(); ++y) {
            for (int x = 0; x < i420->width(); ++x) sum += i420->dataY()[y * i420->strideY() + x];
        }
        return sum / (double(i420->width()) * i420->height());
    }
    std::mutex mutex;
    std::vector<platform::webrtc::RTCVideoFrame> frames;
};

TEST_F(BufferCapturerTest, AFrameKeptByASinkKeepsItsOwnPixelsWhileLaterFramesPass) {
    // NV12 buffers are lent to the source without a copy, in wrappers the source reuses once nobody
    // holds them: a frame still held must never see a later frame's pixels.
    make(BufferCaptureOptions(Dimensions(1280, 720), 30));
    auto keeper = std::make_shared<KeepingRenderer>();
    track->add(keeper);
    const uint8_t lumas[] = {40, 200, 120, 70};
    for (size_t i = 0; i < std::size(lumas); ++i) {
        push(flatBuffer(640, 360, kNV12, lumas[i]));
        if (i == 1) track->remove(keeper);  // later frames reach only the renderer that keeps nothing
    }
    ASSERT_EQ(renderer->events().size(), std::size(lumas));
    std::lock_guard lock(keeper->mutex);
    ASSERT_GE(keeper->frames.size(), 2u);
    for (size_t i = 0; i < keeper->frames.size(); ++i) {
        EXPECT_NEAR(KeepingRenderer::meanY(keeper->frames[i]), lumas[i], 3) << "kept frame " << i;
    }
    for (size_t i = 0; i < std::size(lumas); ++i) EXPECT_NEAR(renderer->events()[i].meanY, lumas[i], 3) << i;
}

TEST_F(BufferCapturerTest, OddSizesAndPaddedRowsKeepTheirContent) {
    make(BufferCaptureOptions(Dimensions(1920, 1080), 30));
    for (auto size : {Dimensions(33, 17), Dimensions(101, 57), Dimensions(17, 16)}) {
        for (OSType format : {kNV12, kBGRA}) {
            SCOPED_TRACE(size.description());
            auto buffer = flatBuffer(size.width, size.height, format, 60);
            ASSERT_GT(buffer->bytesPerRow(), static_cast<size_t>(size.width)) << "rows are padded";
            const size_t before = renderer->events().size();
            push(buffer);
            auto frames = renderer->events();
            ASSERT_EQ(frames.size(), before + 1);
            EXPECT_NEAR(frames.back().meanY, format == kNV12 ? 60 : 67, 3) << "padding must not leak into the frame";
            EXPECT_EQ(capturer->dimensions(), toEncodeSafeDimensions(size.aspectFit(1920)));
            EXPECT_LE(frames.back().width, size.width) << "the source never scales up";
            EXPECT_LE(frames.back().height, size.height) << "the source never scales up";
        }
    }
}

TEST_F(BufferCapturerTest, RefusedFramesAreDroppedWithAWarningAndChangeNothing) {
    pelorix::testing::LogCapture logs;
    make(BufferCaptureOptions(Dimensions(640, 480), 30));
    push(flatBuffer(15, 32, kBGRA, 10));
    EXPECT_TRUE(logs.contains("Skipping capture for dimensions: 15x32"));
    push(flatBuffer(32, 32, kCVPixelFormatType_420YpCbCr8Planar, 10));
    EXPECT_TRUE(logs.contains("Skipping capture for unsupported pixel format: kCVPixelFormatType_420YpCbCr8Planar"));
    EXPECT_TRUE(renderer->events().empty());
    EXPECT_FALSE(capturer->dimensions());
    push(flatBuffer(16, 16, kNV12, 10));
    EXPECT_EQ(renderer->events().size(), 1u) << "16x16 is delivered";
}

TEST_F(BufferCapturerTest, EqualFramesRaiseOneSizeEventAndFulfilTheWaiterOnce) {
    make(BufferCaptureOptions(Dimensions(1280, 720), 30));
    auto waiter = capturer->waitForDimensions(capturer->queue(), 30, [] { return TrackError::timedOut("no size"); });
    for (int i = 0; i < 5; ++i) push(flatBuffer(1280, 720, kNV12, 90));
    EXPECT_EQ(waiter.wait(5), Dimensions(1280, 720));
    push(flatBuffer(480, 480, kNV12, 90));  // a new aspect ratio: a new output size
    auto events = observer->waitForCount(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(renderer->events().size(), 6u);
}

// A stop drops the size for waiters; frames of the same size after a start give it to a new waiter
// (a track published again after it was stopped waits for it).
TEST_F(BufferCapturerTest, AfterAStopAFrameOfTheSameSizeAnswersANewWaiter) {
    make(BufferCaptureOptions(Dimensions(1280, 720), 30));
    ASSERT_TRUE(capturer->startCapture().wait(5));
    push(flatBuffer(1280, 720, kNV12, 90));
    auto first = capturer->waitForDimensions(capturer->queue(), 30, [] { return TrackError::timedOut("no size"); });
    EXPECT_EQ(first.wait(5), Dimensions(1280, 720));
    ASSERT_TRUE(capturer->stopCapture().wait(5));
    ASSERT_TRUE(capturer->startCapture().wait(5));
    auto again = capturer->waitForDimensions(capturer->queue(), 30, [] { return TrackError::timedOut("no size"); });
    push(flatBuffer(1280, 720, kNV12, 90));
    EXPECT_EQ(again.wait(5), Dimensions(1280, 720));
    EXPECT_EQ(capturer->dimensions(), Dimensions(1280, 720));
}

TEST_F(BufferCapturerTest, SampleBuffersCarryTheirOrientationAndTime) {
    make(BufferCaptureOptions(Dimensions(1280, 720), 30));
    const struct {
        int64_t orientation;
        RTCVideoRotation rotation;
    } cases[] = {{3, RTCVideoRotation::rotation0}, {6, RTCVideoRotation::rotation270}, {8, RTCVideoRotation::rotation90}};
    double seconds = 10;
    for (const auto& c : cases) {
        std::shared_ptr<const CMVideoFormatDescription> description;
        auto pixels = flatBuffer(320, 240, kNV12, 50);
        ASSERT_EQ(CMVideoFormatDescription::createForImageBuffer(pixels, &description), noErr);
        std::shared_ptr<CMSampleBuffer> sample;
        seconds += 0.1;
        CMSampleTimingInfo timing{CMTime::invalid(), CMTime::fromSeconds(seconds, 1000000), CMTime::invalid()};
        ASSERT_EQ(CMSampleBuffer::createReadyWithImageBuffer(pixels, description, timing, &sample), noErr);
        sample->setAttachment(platform::replaykit::RPVideoSampleOrientationKey, c.orientation);
        capturer->capture(sample);
        auto frames = renderer->events();
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().rotation, c.rotation) << c.orientation;
    }
    EXPECT_EQ(renderer->events().size(), 3u);
}

TEST_F(BufferCapturerTest, FramesForAReleasedSourceAreDroppedSilently) {
    pelorix::testing::LogCapture logs;
    auto source = WebRTCFactory::createVideoSource(true);
    auto orphan = std::make_shared<BufferCapturer>(WebRTCFactory::createVideoCapturer(), source,
                                                   BufferCaptureOptions(Dimensions(640, 480), 30));
    source.reset();
    orphan->capture(flatBuffer(64, 64, kNV12, 1), 1, RTCVideoRotation::rotation0);
    EXPECT_FALSE(orphan->dimensions());
    EXPECT_FALSE(logs.contains("Skipping"));
}

// The hand-off delivers on the capturing thread: a WebRTC queue that is busy (here: held until the
// frame has arrived) does not hold a frame back.
TEST_F(BufferCapturerTest, AFrameIsHandedOverOnTheCapturingThreadWhileTheWebRTCQueueIsBusy) {
    make(BufferCaptureOptions(Dimensions(640, 480), 30));
    push(flatBuffer(64, 64, kNV12, 40));  // the first frame settles the capturer's size
    ASSERT_EQ(renderer->events().size(), 1u);

    std::promise<void> busy, release;
    auto released = release.get_future().share();
    webRTCQueue()->async([&busy, released] {
        busy.set_value();
        released.wait();
    });
    busy.get_future().wait();
    struct Release {
        std::promise<void>& p;
        ~Release() { p.set_value(); }
    } releaseAtEnd{release};

    auto delivered = std::async(std::launch::async, [&] { push(flatBuffer(64, 64, kNV12, 90)); });
    ASSERT_EQ(delivered.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the frame waited for the WebRTC queue";
    auto frames = renderer->events();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_NEAR(frames.back().meanY, 90, 3);
}

// Several capturing threads hand frames to one source at once (as native capturers may): every frame
// that comes out is whole and one of the threads' own.
TEST_F(BufferCapturerTest, FramesFromSeveralThreadsReachTheSourceWhole) {
    make(BufferCaptureOptions(Dimensions(640, 480), 1000));
    constexpr int kThreads = 4, kPerThread = 25;
    std::atomic<int64_t> clock{1'000'000'000};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto buffer = flatBuffer(128, 64, kNV12, static_cast<uint8_t>(40 + 50 * t));
            for (int i = 0; i < kPerThread; ++i) {
                capturer->capture(buffer, clock.fetch_add(100'000'000), RTCVideoRotation::rotation0);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    auto frames = renderer->events();
    ASSERT_FALSE(frames.empty());
    EXPECT_LE(frames.size(), size_t{kThreads * kPerThread});
    for (const auto& frame : frames) {
        EXPECT_EQ(frame.width, 128);
        EXPECT_EQ(frame.height, 64);
        const double nearest = 40 + 50 * std::round((frame.meanY - 40) / 50);
        EXPECT_NEAR(frame.meanY, nearest, 2) << "not one of the threads' pictures";
    }
}

TEST(VideoCaptureInterceptorTest, HookSeesEveryFrameAndOnlyForwardedFramesReachTheOutput) {
    std::atomic<int> seen{0};
    std::atomic<bool> forward{true};
    auto interceptor = std::make_shared<VideoCaptureInterceptor>(
        [&](const platform::webrtc::RTCVideoFrame& frame, const VideoCaptureInterceptor::CaptureFunc& capture) {
            ++seen;
            if (forward) capture(frame);
        });
    auto capturer = std::make_shared<BufferCapturer>(WebRTCFactory::createVideoCapturer(), interceptor,
                                                     BufferCaptureOptions(Dimensions(640, 480), 30));
    auto track = std::make_shared<LocalVideoTrack>("intercepted", Track::Source::camera, capturer, interceptor->output());
    auto renderer = std::make_shared<RecordingRenderer>();
    track->add(renderer);

    int64_t t = 0;
    for (int i = 0; i < 4; ++i) capturer->capture(flatBuffer(320, 240, kNV12, 70), t += 100'000'000, RTCVideoRotation::rotation0);
    forward = false;
    for (int i = 0; i < 3; ++i) capturer->capture(flatBuffer(640, 480, kNV12, 70), t += 100'000'000, RTCVideoRotation::rotation0);
    EXPECT_EQ(seen.load(), 7);
    EXPECT_EQ(renderer->events().size(), 4u);
    EXPECT_EQ(capturer->dimensions(), Dimensions(640, 480)) << "the size follows the frames, forwarded or not";
}

// The host's hook is given each frame on the WebRTC queue, not on the app's thread that captured it;
// the frames it forwards reach the interceptor's source in the order they were captured, and a
// frame it drops never arrives.
TEST(VideoCaptureInterceptorTest, TheHookRunsOnTheWebRTCQueueAndForwardedFramesArriveInOrder) {
    struct Seen {
        int64_t timeStampNs;
        bool onWebRTCQueue;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    auto interceptor = std::make_shared<VideoCaptureInterceptor>(
        [&](const platform::webrtc::RTCVideoFrame& frame, const VideoCaptureInterceptor::CaptureFunc& capture) {
            {
                std::lock_guard lock(mutex);
                seen.push_back({frame.timeStampNs(), webRTCQueue()->isCurrent()});
            }
            // Every third frame (the second of each three) is dropped.
            if ((frame.timeStampNs() / 100'000'000) % 3 != 2) capture(frame);
        });
    auto capturer = std::make_shared<BufferCapturer>(WebRTCFactory::createVideoCapturer(), interceptor,
                                                     BufferCaptureOptions(Dimensions(640, 480), 30));
    auto track = std::make_shared<LocalVideoTrack>("intercepted", Track::Source::camera, capturer, interceptor->output());
    auto renderer = std::make_shared<RecordingRenderer>();
    track->add(renderer);

    constexpr int kFrames = 9;
    std::vector<size_t> renderedAfterEach;
    std::thread app([&] {
        for (int i = 0; i < kFrames; ++i) {
            capturer->capture(flatBuffer(320, 240, kNV12, static_cast<uint8_t>(30 + 20 * i)), (i + 1) * 100'000'000LL,
                              RTCVideoRotation::rotation0);
            renderedAfterEach.push_back(renderer->events().size());
        }
    });
    app.join();

    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(seen.size(), size_t{kFrames});
        for (int i = 0; i < kFrames; ++i) {
            EXPECT_EQ(seen[i].timeStampNs, (i + 1) * 100'000'000LL) << "the hook sees the frames in order";
            EXPECT_TRUE(seen[i].onWebRTCQueue) << "frame " << i << " was given to the hook off the WebRTC queue";
        }
    }
    std::vector<double> expected;
    for (int i = 0; i < kFrames; ++i) {
        if ((i + 1) % 3 != 2) expected.push_back(30 + 20 * i);
        EXPECT_EQ(renderedAfterEach[i], expected.size()) << "a forwarded frame has arrived when capture() returns";
    }
    auto frames = renderer->events();
    ASSERT_EQ(frames.size(), expected.size()) << "a dropped frame does not arrive";
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_NEAR(frames[i].meanY, expected[i], 3) << "frame " << i;
    EXPECT_EQ(capturer->dimensions(), Dimensions(640, 480));
}

// A frame captured from a job of the WebRTC queue itself is given to the hook in place, not queued
// behind that job (which would wait forever).
TEST(VideoCaptureInterceptorTest, AFrameCapturedOnTheWebRTCQueueIsInterceptedInPlace) {
    std::atomic<int> onQueue{0};
    auto interceptor = std::make_shared<VideoCaptureInterceptor>(
        [&](const platform::webrtc::RTCVideoFrame& frame, const VideoCaptureInterceptor::CaptureFunc& capture) {
            if (webRTCQueue()->isCurrent()) ++onQueue;
            capture(frame);
        });
    auto capturer = std::make_shared<BufferCapturer>(WebRTCFactory::createVideoCapturer(), interceptor,
                                                     BufferCaptureOptions(Dimensions(640, 480), 30));
    auto track =
        std::make_shared<LocalVideoTrack>("intercepted", Track::Source::camera, capturer, interceptor->output());
    auto renderer = std::make_shared<RecordingRenderer>();
    track->add(renderer);
    // A detached thread, so that a capture that waits on itself fails the test instead of hanging it.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([capturer, done] {
        webRTCQueue()->sync(
            [&] { capturer->capture(flatBuffer(320, 240, kNV12, 90), 100'000'000, RTCVideoRotation::rotation0); });
        done->set_value();
    }).detach();
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the capture waited on itself";
    EXPECT_EQ(onQueue.load(), 1);
    ASSERT_EQ(renderer->events().size(), 1u);
    EXPECT_NEAR(renderer->events()[0].meanY, 90, 3);
}

}  // namespace
}  // namespace pelorix::sdk
