// The picture-in-picture renderer: which frames each state lets through, the NV12 samples it makes
// from I420 frames, the text image it shows, and real frames from a video track.

#include <gtest/gtest.h>

#include <libyuv/planar_functions.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "OlvexPelorixCallModule/internal/provider/pip/PiPViewRenderer.h"
#include "OlvexPelorixCallModule/internal/provider/pip/StringImage.h"
#include "Pelorix/Track/Capturers/BufferCapturer.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "platform/avkit/AVSampleBufferDisplayLayer.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/uikit/UIImage.h"
#include "support/BitmapTextReader.h"
#include "support/ImageTestSupport.h"

namespace olvex::callmodule {
namespace {

using platform::avkit::AVQueuedSampleBufferRenderingStatus;
using platform::avkit::AVSampleBufferDisplayLayer;
using platform::media::CMSampleBuffer;
using platform::media::CVPixelBuffer;
using platform::webrtc::RTCI420Buffer;
using platform::webrtc::RTCVideoFrame;
using platform::webrtc::RTCVideoRotation;
using State = PiPViewRenderer::RenderingState;
using Kind = AVSampleBufferDisplayLayer::Record::Kind;
using namespace pelorix::test;

// An I420 buffer of one colour given as Y, U and V.
std::shared_ptr<RTCI420Buffer> solidI420(int width, int height, uint8_t y, uint8_t u, uint8_t v) {
    // The planes are not filled on creation as far as the tests rely on it, so each of the three
    // is written in full below.
    auto buffer = RTCI420Buffer::create(width, height);
    // Every plane is filled through its own stride, since a row in memory may be longer than the
    // picture. The chroma planes take their size from the buffer: for a 33 x 17 frame they are 17
    // x 9, not 16 x 8.
    libyuv::SetPlane(buffer->mutableDataY(), buffer->strideY(), width, height, y);
    libyuv::SetPlane(buffer->mutableDataU(), buffer->strideU(), buffer->chromaWidth(), buffer->chromaHeight(), u);
    libyuv::SetPlane(buffer->mutableDataV(), buffer->strideV(), buffer->chromaWidth(), buffer->chromaHeight(), v);
    return buffer;
}

// An unrotated frame with timestamp 0. A null buffer is passed on as it is, which the test of
// unconvertible frames uses for its "no buffer" case.
RTCVideoFrame frameOf(std::shared_ptr<platform::webrtc::RTCVideoFrameBuffer> buffer) {
    return RTCVideoFrame(std::move(buffer), RTCVideoRotation::rotation0, 0);
}

// A buffer that reports one size and converts to I420 of another, or to nothing.
class MismatchedBuffer : public platform::webrtc::RTCVideoFrameBuffer {
public:
    // The reported size and the I420 are not checked against each other, because their
    // disagreement is the point. A null i420 stands for a conversion that fails.
    MismatchedBuffer(int width, int height, std::shared_ptr<RTCI420Buffer> i420)
        : width_(width), height_(height), i420_(std::move(i420)) {}
    int width() const override { return width_; }
    int height() const override { return height_; }
    // Hands out the same buffer on every call, so a caller shares it with this object.
    std::shared_ptr<RTCI420Buffer> toI420() const override { return i420_; }

private:
    int width_, height_;
    std::shared_ptr<RTCI420Buffer> i420_;
};

// The mean of one channel of a plane: reads every step-th byte of each row, beginning at
// byteOffset. Plane 0 has one byte per pixel and is read with offset 0, step 1. Plane 1
// interleaves Cb and Cr, so step 2 reads Cb from offset 0 and Cr from offset 1.
double planeMean(const CVPixelBuffer& buffer, size_t plane, int byteOffset, int step) {
    const uint8_t* base = buffer.baseAddressOfPlane(plane);
    // Only picture bytes count, not the padding at the end of a row. A chroma plane 17 pixels wide
    // has 34 such bytes.
    const int rowBytes = buffer.widthOfPlane(plane) * (plane == 0 ? 1 : 2);
    double sum = 0;
    int n = 0;
    for (int y = 0; y < buffer.heightOfPlane(plane); ++y) {
        for (int x = byteOffset; x < rowBytes; x += step) {
            // Rows start bytesPerRow apart, which can be more than rowBytes; stepping by rowBytes
            // would drift into the padding.
            sum += base[y * buffer.bytesPerRowOfPlane(plane) + x];
            ++n;
        }
    }
    // A plane without samples gives 0 instead of a division by zero.
    return n ? sum / n : 0;
}

// Gives each test its own renderer and layer, already connected. The renderer is still in its
// stopped state, so a test must choose another state before its frames can show.
class PiPViewRendererTest : public ::testing::Test {
protected:
    // The layer has to be set before the first frame, because a renderer without one drops what it
    // converts.
    void SetUp() override { renderer->setBufferDisplayLayer(layer); }

    // Sends the same picture count times on the calling thread. The tests read the layer straight
    // afterwards without waiting, so they rely on renderFrame having enqueued its sample by the
    // time it returns.
    void renderFrames(int count, int width = 64, int height = 48) {
        auto buffer = solidI420(width, height, 120, 100, 160);
        for (int i = 0; i < count; ++i) renderer->renderFrame(frameOf(buffer));
    }

    std::shared_ptr<PiPViewRenderer> renderer = std::make_shared<PiPViewRenderer>();
    std::shared_ptr<AVSampleBufferDisplayLayer> layer = std::make_shared<AVSampleBufferDisplayLayer>();
};

TEST_F(PiPViewRendererTest, StartsStoppedWithTheAdaptiveStreamAnswersOfAnIdleRenderer) {
    // Made here and not taken from the fixture, whose renderer already has a layer.
    PiPViewRenderer fresh;
    EXPECT_EQ(fresh.getState(), State::stopped);
    EXPECT_EQ(fresh.numPreheatedFrames(), 0);
    EXPECT_TRUE(fresh.adaptiveStreamIsEnabled());
    // Adaptive streaming is on while the wanted size is zero, so an idle renderer asks for no
    // picture area.
    EXPECT_EQ(fresh.adaptiveStreamSize(), (platform::webrtc::RTCSize{0, 0}));
    EXPECT_EQ(fresh.bufferDisplayLayer(), nullptr);
    // Without a layer a frame is converted and dropped.
    fresh.setState(State::rendering);
    // There is no layer to inspect, so the check is that the call returns normally.
    fresh.renderFrame(frameOf(solidI420(16, 16, 0, 128, 128)));
}

TEST_F(PiPViewRendererTest, EachStateLetsThroughItsShareOfTwentyFiveFrames) {
    // Twenty-five frames are more than the preheat limit of 20, so preheating and rendering give
    // different counts.
    const struct {
        State state;
        size_t shown;
    } cases[] = {
        {State::preheating, PiPViewRenderer::max_preheated_frames},
        {State::rendering, 25},
        {State::stopped, 0},
        {State::disconnected, 0},
    };
    for (const auto& c : cases) {
        // A new layer and renderer for each state keep accepted samples and the preheat count from
        // carrying over to the next case.
        auto target = std::make_shared<AVSampleBufferDisplayLayer>();
        PiPViewRenderer subject;
        subject.setBufferDisplayLayer(target);
        subject.setState(c.state);
        auto buffer = solidI420(32, 32, 90, 110, 140);
        for (int i = 0; i < 25; ++i) subject.renderFrame(frameOf(buffer));
        // The state's number in the message tells which case failed.
        EXPECT_EQ(target->acceptedCount(), c.shown) << static_cast<int>(c.state);
    }
}

TEST_F(PiPViewRendererTest, PreheatingStopsAfterTwentyFramesUntilRenderingOrANewPreheat) {
    renderer->setState(State::preheating);
    // Ten more than the allowance. The surplus frames are neither shown nor counted, so both
    // numbers below stop at 20.
    renderFrames(30);
    EXPECT_EQ(layer->acceptedCount(), 20u);
    EXPECT_EQ(renderer->numPreheatedFrames(), 20);

    // Rendering shows every frame, whatever the count says.
    renderer->setState(State::rendering);
    // The count is already at its limit here, so these five would be lost if rendering looked at
    // it: 20 + 5 = 25.
    renderFrames(5);
    EXPECT_EQ(layer->acceptedCount(), 25u);

    // A new preheat starts counting again.
    renderer->setState(State::preheating);
    // Entering the preheating state resets the count at once, before any frame arrives.
    EXPECT_EQ(renderer->numPreheatedFrames(), 0);
    // One frame over the allowance: 20 of the 21 pass, and 25 + 20 = 45.
    renderFrames(21);
    EXPECT_EQ(layer->acceptedCount(), 45u);

    // Stopped shows nothing, and leaves the count as it was.
    renderer->setState(State::stopped);
    renderFrames(3);
    EXPECT_EQ(layer->acceptedCount(), 45u);
    // Only a new preheat resets the count; frames that come while stopped do not raise it either.
    EXPECT_EQ(renderer->numPreheatedFrames(), 20);
}

// An absent frame is counted before the renderer finds that there is nothing to convert. Five of
// them take five of the 20 places, which leaves 15 for the 20 real frames that follow.
TEST_F(PiPViewRendererTest, AMissingFrameShowsNothingButUsesUpAPreheatedFrame) {
    renderer->setState(State::preheating);
    for (int i = 0; i < 5; ++i) renderer->renderFrame(std::nullopt);
    EXPECT_EQ(renderer->numPreheatedFrames(), 5);
    // The records hold flushes and refused samples as well as accepted ones, so an empty list
    // means that the layer was not touched at all.
    EXPECT_EQ(layer->records().size(), 0u);
    renderFrames(20);
    EXPECT_EQ(layer->acceptedCount(), 15u);
}

TEST_F(PiPViewRendererTest, FramesThatCannotBeConvertedAreDroppedAndTheNextOneIsShown) {
    // Rendering has no allowance, so a frame that goes missing here was lost in conversion and not
    // to the preheat limit.
    renderer->setState(State::rendering);
    // Each entry breaks a different step: the I420 does not fit the reported size, there is no
    // I420, a width of 0 allows no pixel buffer, or the frame has no buffer.
    const struct {
        const char* name;
        std::shared_ptr<platform::webrtc::RTCVideoFrameBuffer> buffer;
    } bad[] = {
        {"I420 of another size", std::make_shared<MismatchedBuffer>(64, 48, solidI420(32, 48, 10, 128, 128))},
        {"no I420 at all", std::make_shared<MismatchedBuffer>(64, 48, nullptr)},
        {"no pixel buffer for the size", std::make_shared<MismatchedBuffer>(0, 48, solidI420(16, 16, 10, 128, 128))},
        {"no buffer", nullptr},
    };
    // All cases share one renderer, so anything a failed conversion left behind would also spoil
    // the good frame after the loop.
    for (const auto& c : bad) {
        renderer->renderFrame(frameOf(c.buffer));
        EXPECT_EQ(layer->records().size(), 0u) << c.name;
    }
    // A dropped frame must not block the renderer: after four failures the next good frame is
    // accepted.
    renderFrames(1);
    EXPECT_EQ(layer->acceptedCount(), 1u);
}

TEST_F(PiPViewRendererTest, AnI420FrameBecomesAFullRangeNV12SampleOfItsSizeAndColour) {
    renderer->setState(State::rendering);
    // Odd sizes round the chroma planes up.
    for (auto [w, h] : {std::pair{64, 48}, std::pair{33, 17}}) {
        // The three values differ from each other, so swapped planes or swapped chroma bytes would
        // show in the means below.
        renderer->renderFrame(frameOf(solidI420(w, h, 200, 60, 180)));
        auto sample = layer->displayedSample();
        ASSERT_TRUE(sample);
        const auto& pixels = sample->imageBuffer();
        ASSERT_TRUE(pixels);
        EXPECT_EQ(pixels->pixelFormatType(), platform::media::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
        EXPECT_EQ(pixels->width(), w);
        EXPECT_EQ(pixels->height(), h);
        EXPECT_TRUE(pixels->isIOSurfaceBacked());
        // The renderer locks the buffer to write its planes, and must have unlocked it again
        // before the sample goes to the layer.
        EXPECT_FALSE(pixels->isLocked());
        // An exact comparison is possible because the picture is flat and its values are copied,
        // not rescaled: full range keeps Y at 200.
        EXPECT_DOUBLE_EQ(planeMean(*pixels, 0, 0, 1), 200);
        EXPECT_DOUBLE_EQ(planeMean(*pixels, 1, 0, 2), 60);   // Cb
        EXPECT_DOUBLE_EQ(planeMean(*pixels, 1, 1, 2), 180);  // Cr
        // One thirtieth of a second long, with presentation and decode times both zero. Samples
        // with such times depend on the attachment checked next to be shown at once, not by the
        // clock.
        EXPECT_EQ(sample->timingInfo(), (platform::media::CMSampleTimingInfo{
                                             {1, 30}, {0, 30}, {0, 30}}));
        auto displayNow = sample->sampleAttachment(0, platform::media::kCMSampleAttachmentKey_DisplayImmediately);
        ASSERT_TRUE(displayNow);
        EXPECT_EQ(std::get<bool>(*displayNow), true);
    }
}

TEST_F(PiPViewRendererTest, AQuadrantFrameKeepsItsPictureUnrotated) {
    renderer->setState(State::rendering);
    // The rotation is set to 90 degrees on purpose. The picture must still come out as 320 x 180
    // and not 180 x 320, since the renderer leaves the rotation unapplied.
    renderer->renderFrame(RTCVideoFrame(makeQuadrantI420(320, 180), RTCVideoRotation::rotation90, 0));
    auto image = layer->snapshotImage();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), (platform::uikit::CGSize{320, 180}));
    // The last two arguments choose the column and the row of the quadrant. Red at the top left,
    // green beside it and blue below it rule out a turn as well as a mirror image. Colours are
    // compared with near because they have passed through YUV.
    EXPECT_TRUE(quadrantMean(*image, 0, 0, 320, 180, 0, 0).color.near(kRed)) << quadrantMean(*image, 0, 0, 320, 180, 0, 0).color;
    EXPECT_TRUE(quadrantMean(*image, 0, 0, 320, 180, 1, 0).color.near(kGreen));
    EXPECT_TRUE(quadrantMean(*image, 0, 0, 320, 180, 0, 1).color.near(kBlue));
    EXPECT_TRUE(quadrantMean(*image, 0, 0, 320, 180, 1, 1).color.near(kWhite));
}

// The layer keeps the last four samples: their buffers must keep their own frames while later
// frames reuse the buffers that came back, and the pool stays within its bound and drops buffers of
// an old size.
TEST_F(PiPViewRendererTest, PixelBuffersAreReusedOnlyAfterTheLayerLetsTheirSamplesGo) {
    renderer->setState(State::rendering);
    constexpr size_t kKept = 4;
    // Every sample the layer retains keeps its pixel buffer in use, so this limit decides how many
    // buffers the renderer cannot have back yet.
    layer->setRetainedSampleLimit(kKept);
    // Each frame has its own brightness, 15 apart, so a buffer overwritten too early shows the
    // wrong value. The last of the twelve is 10 + 15 * 11 = 175, which still fits a byte.
    auto lumaOf = [](int frame) { return 10 + 15 * frame; };
    // The addresses serve only to count distinct buffers and are not read through, so the set
    // keeps no buffer alive.
    std::set<const CVPixelBuffer*> buffers;
    constexpr int kFrames = 12;
    for (int i = 0; i < kFrames; ++i) {
        renderer->renderFrame(frameOf(solidI420(33, 17, static_cast<uint8_t>(lumaOf(i)), 90, 170)));
        auto kept = layer->retainedSamples();
        // The list grows to four and stays there: one sample after frame 0, four after frame 3 and
        // from then on.
        ASSERT_EQ(kept.size(), std::min<size_t>(i + 1, kKept));
        for (size_t k = 0; k < kept.size(); ++k) {
            // The retained samples run from oldest to newest. After frame 5 with four kept, k = 0
            // is frame 5 - 3 = 2 and k = 3 is frame 5.
            const int frame = i - static_cast<int>(kept.size() - 1 - k);
            ASSERT_TRUE(kept[k]->imageBuffer());
            // All kept samples are checked again after every frame, since the harm of an early
            // reuse would appear in an older sample, not in the new one.
            EXPECT_DOUBLE_EQ(planeMean(*kept[k]->imageBuffer(), 0, 0, 1), lumaOf(frame)) << "frame " << frame << " after " << i;
            EXPECT_DOUBLE_EQ(planeMean(*kept[k]->imageBuffer(), 1, 0, 2), 90);
        }
        buffers.insert(layer->displayedSample()->imageBuffer().get());
    }
    // Four held by the layer and one that went back and came out again for every later frame.
    EXPECT_EQ(buffers.size(), kKept + 1);
    // With four of the five buffers held by the layer, at most one can be waiting in the pool.
    EXPECT_LE(renderer->pooledBufferCount(), 1);

    layer->setRetainedSampleLimit(0);  // three of the four go back; the shown one stays
    // A luma of 77 lies between those of frames 4 and 5 (70 and 85), so it cannot be mistaken for
    // a leftover picture.
    renderer->renderFrame(frameOf(solidI420(33, 17, 77, 90, 170)));
    EXPECT_DOUBLE_EQ(planeMean(*layer->displayedSample()->imageBuffer(), 0, 0, 1), 77);
    // Now only the shown sample holds a buffer and the others are free to return, which fills the
    // pool exactly to its bound.
    EXPECT_EQ(renderer->pooledBufferCount(), PiPViewRenderer::max_pooled_buffers);

    // A frame of a new size makes the pooled 33 x 17 buffers useless. The one that was on display
    // must not enter the pool either when its sample is replaced.
    renderer->renderFrame(frameOf(solidI420(32, 24, 140, 90, 170)));
    EXPECT_EQ(renderer->pooledBufferCount(), 0) << "buffers of the old size are not kept";
    EXPECT_EQ(layer->displayedSample()->imageBuffer()->width(), 32);
    EXPECT_DOUBLE_EQ(planeMean(*layer->displayedSample()->imageBuffer(), 0, 0, 1), 140);
}

TEST_F(PiPViewRendererTest, AFailedLayerIsFlushedByTheNextFrameButNotByText) {
    renderer->setState(State::rendering);
    renderFrames(1);
    // From here the layer refuses samples until it is flushed.
    layer->fail("media services were reset");

    // Text is enqueued without looking at the layer's status, so the attempt is recorded but not
    // accepted, and the failure remains.
    renderer->renderText("Disconnected");
    auto records = layer->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].kind, Kind::enqueue);
    EXPECT_FALSE(records[1].accepted);
    EXPECT_EQ(layer->status(), AVQueuedSampleBufferRenderingStatus::failed);

    renderFrames(1);
    // The earlier list is a copy, so it has to be fetched again to see the new entries.
    records = layer->records();
    ASSERT_EQ(records.size(), 4u);
    // The order matters: the flush clears the failure, and only a sample enqueued after it is
    // accepted.
    EXPECT_EQ(records[2].kind, Kind::flush);
    EXPECT_EQ(records[3].kind, Kind::enqueue);
    EXPECT_TRUE(records[3].accepted);
    EXPECT_EQ(layer->status(), AVQueuedSampleBufferRenderingStatus::rendering);
}

TEST_F(PiPViewRendererTest, DisconnectedKeepsShowingTheWhiteTextUntilANewPreheat) {
    renderer->setState(State::rendering);
    renderFrames(2);
    renderer->setState(State::disconnected);
    renderer->renderText("Disconnected");
    // These frames are held back by the state. If one got through, it would replace the text on
    // the layer.
    renderFrames(5);

    auto sample = layer->displayedSample();
    ASSERT_TRUE(sample);
    const auto& pixels = sample->imageBuffer();
    // The pixel format tells the two sources apart: text comes as BGRA, a converted frame as NV12.
    EXPECT_EQ(pixels->pixelFormatType(), platform::media::kCVPixelFormatType_32BGRA);
    EXPECT_TRUE(pixels->isIOSurfaceBacked());
    // 24 points draw the typeface at twice its size: 12 cells of 12 x 18 pixels.
    EXPECT_EQ(pixels->width(), 12 * 12);
    EXPECT_EQ(pixels->height(), 18);
    auto image = layer->snapshotImage();
    ASSERT_TRUE(image);
    EXPECT_EQ(readLine(*image, 0, 0, 12, 2, whiteInk), "Disconnected");
    // Two frames and one text; the five frames after the disconnect add nothing.
    EXPECT_EQ(layer->acceptedCount(), 3u);

    // Leaving the disconnected state is enough for the next frame to take the place of the text;
    // the text needs no clearing.
    renderer->setState(State::preheating);
    renderFrames(1);
    EXPECT_EQ(layer->acceptedCount(), 4u);
    EXPECT_EQ(layer->displayedSample()->imageBuffer()->pixelFormatType(),
              platform::media::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
}

// Unlike frames, text does not pass the state check, so even a stopped renderer shows it.
TEST_F(PiPViewRendererTest, TextIsShownInAnyStateAndAnEmptyTextShowsNothing) {
    for (State state : {State::stopped, State::preheating, State::rendering, State::disconnected}) {
        auto target = std::make_shared<AVSampleBufferDisplayLayer>();
        PiPViewRenderer subject;
        subject.setBufferDisplayLayer(target);
        subject.setState(state);
        // The empty text goes first, while the layer has no records, so that even a flush or a
        // refused sample would be noticed.
        subject.renderText("");
        EXPECT_EQ(target->records().size(), 0u);
        subject.renderText("Hi 42");
        EXPECT_EQ(target->acceptedCount(), 1u);
        EXPECT_EQ(readLine(*target->snapshotImage(), 0, 0, 5, 2, whiteInk), "Hi 42");
    }
}

TEST(StringImageTest, TakesTheTextsSizeUnlessGivenOneAndDrawsFromTheOrigin) {
    const platform::uikit::NSStringAttributes white{platform::uikit::UIFont::systemFont(24),
                                                    platform::uikit::UIColor::white()};
    // The longest line sets the width and the number of lines the height: three cells of 12 and
    // two lines of 18 make 36 x 36.
    auto own = image("ab\ncde", white, std::nullopt);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->size(), (platform::uikit::CGSize{3 * 12, 2 * 18}));
    // The second line starts one line height down, at y = 18.
    EXPECT_EQ(readLine(*own, 0, 18, 3, 2, whiteInk), "cde");

    // The given size replaces the measured one of 24 x 18. The text stays at the origin and is
    // neither scaled nor centred.
    auto given = image("ab", white, platform::uikit::CGSize{100, 40});
    ASSERT_TRUE(given);
    EXPECT_EQ(given->size(), (platform::uikit::CGSize{100, 40}));
    EXPECT_EQ(readLine(*given, 0, 0, 2, 2, whiteInk), "ab");
    // This area lies to the right of and below the text, so it must hold no ink.
    EXPECT_TRUE(meanOf(*given, 30, 20, 100, 40).color.near(kBlack, 1));

    // Default attributes: black 12-point text (the typeface at scale 1).
    auto plain = image("x", std::nullopt, std::nullopt);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->size(), (platform::uikit::CGSize{6, 9}));
    // With nothing to draw, or a size with a zero side, the result is null and not an empty image,
    // so callers have to check for it.
    EXPECT_EQ(image("", white, std::nullopt), nullptr);
    EXPECT_EQ(image("x", white, platform::uikit::CGSize{0, 10}), nullptr);
}

TEST_F(PiPViewRendererTest, FramesFromSeveralThreadsNeverExceedThePreheatAllowance) {
    // Set before the threads start, because setting it again would reset the count and open a new
    // allowance.
    renderer->setState(State::preheating);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            auto buffer = solidI420(16, 16, 50, 128, 128);
            // Four threads offer 400 frames in all for 20 places.
            for (int i = 0; i < 100; ++i) renderer->renderFrame(frameOf(buffer));
        });
    }
    // The counts are read only after every thread has ended, when no frame can still be on its
    // way.
    for (auto& thread : threads) thread.join();
    // Exactly 20, neither more nor fewer. Checking the limit and raising the count must be one
    // step; otherwise two threads could both see 19 and both take the last place.
    EXPECT_EQ(layer->acceptedCount(), 20u);
    EXPECT_EQ(renderer->numPreheatedFrames(), 20);
}

// Real frames: app buffers through a buffer-fed track's WebRTC source reach the renderer as it
// is added to the track, and the layer shows them as NV12 of the frame's size.
TEST(PiPViewRendererTrackTest, ABufferFedTrackFeedsTheRendererThroughItsVideoSource) {
    using namespace pelorix::sdk;
    auto track = LocalVideoTrack::createBufferTrack("pip-source", Track::Source::camera,
                                                    BufferCaptureOptions(Dimensions(640, 360), 30));
    // The track gives its capturer as a general type, and only the buffer capturer can be fed by
    // hand.
    auto capturer = std::dynamic_pointer_cast<BufferCapturer>(track->capturer());
    ASSERT_TRUE(capturer);
    auto renderer = std::make_shared<PiPViewRenderer>();
    auto layer = std::make_shared<AVSampleBufferDisplayLayer>();
    renderer->setBufferDisplayLayer(layer);
    renderer->setState(State::rendering);
    // The renderer is added on the main thread, and the check that follows needs the addition to
    // be complete.
    onMain([&] { track->add(std::static_pointer_cast<VideoRenderer>(renderer)); });
    ASSERT_EQ(track->videoRenderers().size(), 1u);

    // The same size as in the capture options, so the quadrants keep their borders at x = 320 and
    // y = 180.
    auto bgra = CVPixelBuffer::create(640, 360, platform::media::kCVPixelFormatType_32BGRA);
    {
        const int stride = static_cast<int>(bgra->bytesPerRow());
        // What libyuv calls ARGB lies in memory as B, G, R, A, so its functions fit this BGRA
        // buffer.
        libyuv::ARGBRect(bgra->baseAddress(), stride, 0, 0, 320, 180, toBGRA(kRed));
        libyuv::ARGBRect(bgra->baseAddress(), stride, 320, 0, 320, 180, toBGRA(kGreen));
        libyuv::ARGBRect(bgra->baseAddress(), stride, 0, 180, 320, 180, toBGRA(kBlue));
        libyuv::ARGBRect(bgra->baseAddress(), stride, 320, 180, 320, 180, toBGRA(kWhite));
    }
    int64_t timeNs = 1'000'000'000;
    auto capture = [&](int count) {
        // The time goes on from one call of capture to the next, 100 ms per frame, so timestamps
        // keep rising through the whole test.
        for (int i = 0; i < count; ++i, timeNs += 100'000'000) capturer->capture(bgra, timeNs, RTCVideoRotation::rotation0);
    };
    capture(3);
    // Frames reach the layer asynchronously, so the test waits for them, for ten seconds at most.
    ASSERT_TRUE(layer->waitForAccepted(3, std::chrono::seconds(10)));
    auto image = layer->snapshotImage();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), (platform::uikit::CGSize{640, 360}));
    EXPECT_TRUE(quadrantMean(*image, 0, 0, 640, 360, 0, 0).color.near(kRed));
    EXPECT_TRUE(quadrantMean(*image, 0, 0, 640, 360, 1, 1).color.near(kWhite));
    for (const auto& record : layer->records()) {
        EXPECT_EQ(record.pixelFormat, platform::media::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
        EXPECT_TRUE(record.displayImmediately);
    }

    // A switch to this track preheats: 25 more frames, 20 shown.
    renderer->setState(State::preheating);
    capture(25);
    // Three frames from before and the 20 of the preheat make 23.
    ASSERT_TRUE(layer->waitForAccepted(23, std::chrono::seconds(10)));
    // Reaching 23 does not show that the other five were held back, as they may still be queued.
    // Once the queues are idle, the count is final.
    ASSERT_TRUE(platform::dispatch::DispatchQueue::waitUntilIdle());
    EXPECT_EQ(layer->acceptedCount(), 23u);
    EXPECT_EQ(renderer->numPreheatedFrames(), 20);

    onMain([&] { track->remove(std::static_pointer_cast<VideoRenderer>(renderer)); });
    // Rendering would let every frame through, so an unchanged count shows that the removed
    // renderer receives none, not that its state held them back.
    renderer->setState(State::rendering);
    capture(2);
    ASSERT_TRUE(platform::dispatch::DispatchQueue::waitUntilIdle());
    EXPECT_EQ(layer->acceptedCount(), 23u);
}

}  // namespace
}  // namespace olvex::callmodule
