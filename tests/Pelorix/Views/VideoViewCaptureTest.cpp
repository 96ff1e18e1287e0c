// Real frames: a buffer-fed local track delivers app pixel buffers through a WebRTC video source
// to a video view, whose snapshot shows the picture as the frame's rotation says.

#include <gtest/gtest.h>

#include <libyuv/planar_functions.h>

#include "Pelorix/Track/Capturers/BufferCapturer.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "Pelorix/Views/VideoView.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/media/CVPixelBuffer.h"
#include "support/ImageTestSupport.h"

namespace pelorix::sdk {
namespace {

using platform::dispatch::DispatchQueue;
using platform::media::CVPixelBuffer;
using platform::uikit::CGRect;
using platform::webrtc::RTCVideoRotation;
using namespace pelorix::test;

std::shared_ptr<CVPixelBuffer> quadrantBGRA(int w, int h) {
    auto buffer = CVPixelBuffer::create(w, h, platform::media::kCVPixelFormatType_32BGRA);
    const int stride = static_cast<int>(buffer->bytesPerRow());
    libyuv::ARGBRect(buffer->baseAddress(), stride, 0, 0, w / 2, h / 2, toBGRA(kRed));
    libyuv::ARGBRect(buffer->baseAddress(), stride, w / 2, 0, w - w / 2, h / 2, toBGRA(kGreen));
    libyuv::ARGBRect(buffer->baseAddress(), stride, 0, h / 2, w / 2, h - h / 2, toBGRA(kBlue));
    libyuv::ARGBRect(buffer->baseAddress(), stride, w / 2, h / 2, w - w / 2, h - h / 2, toBGRA(kWhite));
    return buffer;
}

TEST(VideoViewCaptureTest, CapturedBuffersShowInTheViewTurnedByTheirRotation) {
    auto track = LocalVideoTrack::createBufferTrack("buffer", Track::Source::camera,
                                                    BufferCaptureOptions(Dimensions(640, 360), 30));
    auto capturer = std::dynamic_pointer_cast<BufferCapturer>(track->capturer());
    ASSERT_TRUE(capturer);
    auto view = onMain([] { return VideoView::create(CGRect(0, 0, 180, 320)); });
    view->setTrack(track);
    ASSERT_TRUE(DispatchQueue::waitUntilIdle());
    ASSERT_EQ(track->videoRenderers().size(), 1u);

    // A landscape buffer that is to be shown turned a quarter clockwise: portrait in the view.
    capturer->capture(quadrantBGRA(640, 360), 1'000'000'000, RTCVideoRotation::rotation90);
    ASSERT_TRUE(DispatchQueue::waitUntilIdle());
    EXPECT_TRUE(view->isRendering());
    EXPECT_EQ(track->dimensions(), Dimensions(360, 640));

    auto image = onMain([&] { return view->snapshotImage(); });
    ASSERT_TRUE(image);
    // Turned clockwise: blue top left, red top right, white bottom left, green bottom right.
    EXPECT_TRUE(quadrantMean(*image, 0, 0, 180, 320, 0, 0).color.near(kBlue));
    EXPECT_TRUE(quadrantMean(*image, 0, 0, 180, 320, 1, 0).color.near(kRed));
    EXPECT_TRUE(quadrantMean(*image, 0, 0, 180, 320, 0, 1).color.near(kWhite));
    EXPECT_TRUE(quadrantMean(*image, 0, 0, 180, 320, 1, 1).color.near(kGreen));
}

}  // namespace
}  // namespace pelorix::sdk
