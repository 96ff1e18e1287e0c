// The synthetic scene: a figure that moves in front of a fine checkerboard, in BGRA and NV12,
// and its depth map.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "libyuv/convert_from_argb.h"

#include <cmath>

#include "platform/avfoundation/SyntheticScene.h"
#include "platform/webrtc/RTCVideoFrameBuffer.h"
#include "support/SceneStatistics.h"

namespace platform::avfoundation {
namespace {

using media::CVPixelBuffer;

struct BgraMeans {
  double fgR = 0, fgG = 0, fgB = 0, bgR = 0, bgG = 0, bgB = 0;
  double bgDeviation = 0;  // of the background's green channel
};

// Means on and off the figure, judged by the scene's own layout.
BgraMeans bgraMeans(const SyntheticScene& scene, double t, const CVPixelBuffer& buffer) {
  const auto layout = scene.layout(t);
  BgraMeans m;
  double fg = 0, bg = 0, bgG2 = 0;
  for (int y = 0; y < buffer.height(); ++y) {
    const uint8_t* row = buffer.baseAddress() + y * buffer.bytesPerRow();
    for (int x = 0; x < buffer.width(); ++x) {
      const uint8_t* p = row + 4 * x;
      if (layout.containsForeground(x + 0.5, y + 0.5)) {
        ++fg, m.fgB += p[0], m.fgG += p[1], m.fgR += p[2];
      } else {
        ++bg, m.bgB += p[0], m.bgG += p[1], m.bgR += p[2], bgG2 += double(p[1]) * p[1];
      }
    }
  }
  m.fgR /= fg, m.fgG /= fg, m.fgB /= fg, m.bgR /= bg, m.bgG /= bg, m.bgB /= bg;
  m.bgDeviation = std::sqrt(bgG2 / bg - m.bgG * m.bgG);
  return m;
}

TEST(SyntheticScene, BgraShowsAnOrangeFigureOnAGreyCheckerboard) {
  SyntheticScene scene(320, 240);
  auto buffer = scene.pixelBuffer(0.5, media::kCVPixelFormatType_32BGRA);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->width(), 320);
  EXPECT_EQ(buffer->height(), 240);
  const auto m = bgraMeans(scene, 0.5, *buffer);
  EXPECT_EQ(m.fgR, SyntheticScene::kForegroundColor.r);
  EXPECT_EQ(m.fgG, SyntheticScene::kForegroundColor.g);
  EXPECT_EQ(m.fgB, SyntheticScene::kForegroundColor.b);
  // Grey behind: equal channels, half dark and half light, so a strong contrast.
  EXPECT_NEAR(m.bgR, m.bgB, 0.01);
  EXPECT_NEAR(m.bgG, (SyntheticScene::kBackgroundDark.g + SyntheticScene::kBackgroundLight.g) / 2.0, 5);
  EXPECT_GT(m.bgDeviation, 80);

  // High frequency: neighbouring squares differ.
  const uint8_t* row = buffer->baseAddress();
  EXPECT_NE(row[0], row[4 * scene.cellSize()]);
  EXPECT_EQ(scene.pixelBuffer(0, media::kCVPixelFormatType_OneComponent8), nullptr);
}

TEST(SyntheticScene, FigureMovesOverTimeAndStaysInFrame) {
  SyntheticScene scene(640, 480);
  const double quarter = SyntheticScene::kPeriodSeconds / 4;
  const auto centre = scene.layout(0), right = scene.layout(quarter), left = scene.layout(3 * quarter);
  EXPECT_NEAR(centre.headX, 320, 1e-6);
  EXPECT_NEAR(right.headX, 480, 1e-6);
  EXPECT_NEAR(left.headX, 160, 1e-6);
  EXPECT_NEAR(scene.layout(SyntheticScene::kPeriodSeconds).headX, centre.headX, 1e-6);
  for (const auto& l : {centre, right, left}) {
    EXPECT_GT(l.headX - l.bodyRadiusX, 0);
    EXPECT_LT(l.headX + l.bodyRadiusX, 640);
    EXPECT_GT(l.headY - l.headRadius, 0);
  }
  // A frame 1/30 s later has visibly moved.
  EXPECT_GT(std::abs(scene.layout(1.0 / 30).headX - centre.headX), 3);
  // Non-finite times draw the figure in the middle instead of failing.
  EXPECT_NEAR(scene.layout(NAN).headX, 320, 1e-6);
}

TEST(SyntheticScene, Nv12KeepsTheFigureAndTheCheckerboardApart) {
  const struct {
    int width, height;
    media::OSType format;
  } cases[] = {{640, 480, media::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange},
               {1280, 720, media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange},
               {333, 201, media::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    SyntheticScene scene(c.width, c.height);
    auto nv12 = scene.pixelBuffer(1.0, c.format);
    ASSERT_TRUE(nv12);
    ASSERT_EQ(nv12->planeCount(), 2u);
    auto i420 = webrtc::RTCNV12Buffer::create(c.width, c.height, nv12->baseAddressOfPlane(0),
                                              int(nv12->bytesPerRowOfPlane(0)), nv12->baseAddressOfPlane(1),
                                              int(nv12->bytesPerRowOfPlane(1)))
                    ->toI420();
    const auto s = platform::testing::sceneStatistics(c.width, c.height, i420->dataY(), i420->strideY(),
                                                      i420->dataU(), i420->strideU(), i420->dataV(), i420->strideV());
    // The measured figure covers what the layout says, where the layout says.
    const auto l = scene.layout(1.0);
    double expected = 0;
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) expected += l.containsForeground(x + 0.5, y + 0.5);
    expected /= double(c.width) * c.height;
    EXPECT_NEAR(s.foregroundFraction, expected, 0.02);
    EXPECT_NEAR(s.centroidX, l.headX, c.width * 0.02);
    EXPECT_GT(s.foregroundCr - s.backgroundCr, 40);
    EXPECT_NEAR(s.backgroundCr, 128, 3);
    EXPECT_GT(s.backgroundLumaDeviation, 60);
  }
}

// The camera's NV12 frames convert only the figure's edges again; each must still be the whole
// frame's conversion to the byte, at any time and size (odd sides, a figure at either edge), both
// drawn into fresh memory and drawn in sequence into the scene's pooled buffers, where a reused
// buffer gets the background back only where its last figure was. A buffer still held is never
// drawn over.
TEST(SyntheticScene, Nv12IsTheWholeFramesConversionAtEveryTimeAndSize) {
  const struct {
    int width, height;
  } sizes[] = {{1920, 1080}, {640, 480}, {333, 177}, {16, 16}};
  // Through a whole sweep, both edges included, and back, so that reused buffers held other figures.
  const double times[] = {0.0, 0.7, 1.0, 1.5, 2.25, 3.0, 4.4, 0.1, 3.3, 2.0, 1.0, 0.5};
  for (const auto& size : sizes) {
    SyntheticScene scene(size.width, size.height);
    const int cw = (size.width + 1) / 2, ch = (size.height + 1) / 2;
    std::vector<uint8_t> bgra(size_t(size.width) * size.height * 4);
    std::vector<uint8_t> wantY(size_t(size.width) * size.height), wantUV(size_t(cw) * 2 * ch);
    const auto want = [&](double t) {
      scene.renderBGRA(t, bgra.data(), size.width * 4);
      libyuv::ARGBToNV12(bgra.data(), size.width * 4, wantY.data(), size.width, wantUV.data(), cw * 2, size.width,
                         size.height);
    };
    const auto differingRows = [&](const uint8_t* y, int strideY, const uint8_t* uv, int strideUV) {
      int differing = 0;
      for (int r = 0; r < size.height; ++r) {
        differing += std::memcmp(&y[size_t(r) * strideY], &wantY[size_t(r) * size.width], size.width) != 0;
      }
      for (int r = 0; r < ch; ++r) {
        differing += std::memcmp(&uv[size_t(r) * strideUV], &wantUV[size_t(r) * cw * 2], size_t(cw) * 2) != 0;
      }
      return differing;
    };
    // Strides wider than the rows, as a pixel buffer's are.
    const int strideY = size.width + 64, strideUV = cw * 2 + 64;
    std::vector<uint8_t> gotY(size_t(strideY) * size.height), gotUV(size_t(strideUV) * ch);
    for (double t : times) {
      SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height << " at " << t << " s");
      want(t);
      scene.renderNV12(t, gotY.data(), strideY, gotUV.data(), strideUV);
      EXPECT_EQ(differingRows(gotY.data(), strideY, gotUV.data(), strideUV), 0) << "rows differ";
    }

    // Every third frame is held to the end; the others are let go at once and their buffers reused.
    std::vector<std::pair<double, std::shared_ptr<webrtc::RTCNV12Buffer>>> held;
    std::set<const uint8_t*> planes;
    int frames = 0;
    for (int round = 0; round < 2; ++round) {
      for (double t : times) {
        SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height << " pooled, at " << t << " s");
        auto frame = scene.nv12Buffer(t);
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->width(), size.width);
        ASSERT_EQ(frame->height(), size.height);
        for (const auto& h : held) ASSERT_NE(h.second->dataY(), frame->dataY()) << "a held buffer was drawn over";
        want(t);
        EXPECT_EQ(differingRows(frame->dataY(), frame->strideY(), frame->dataUV(), frame->strideUV()), 0)
            << "rows differ";
        planes.insert(frame->dataY());
        if (++frames % 3 == 0) held.emplace_back(t, std::move(frame));
      }
    }
    EXPECT_LT(planes.size(), size_t(frames) / 2) << "buffers let go are reused";
    for (const auto& [t, frame] : held) {
      SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height << " held, at " << t << " s");
      want(t);
      EXPECT_EQ(differingRows(frame->dataY(), frame->strideY(), frame->dataUV(), frame->strideUV()), 0)
          << "a held frame changed";
    }
  }
}

// The pool keeps a few buffers only, and frames outliving their scene stay whole.
TEST(SyntheticScene, Nv12PoolIsBoundedAndFramesOutliveTheScene) {
  auto scene = std::make_unique<SyntheticScene>(64, 48);
  std::vector<std::shared_ptr<webrtc::RTCNV12Buffer>> frames;
  for (int i = 0; i < 12; ++i) frames.push_back(scene->nv12Buffer(0.1 * i));
  EXPECT_EQ(scene->pooledNV12Buffers(), 0u);
  frames.resize(2);
  EXPECT_LE(scene->pooledNV12Buffers(), 4u);
  EXPECT_GE(scene->pooledNV12Buffers(), 1u);
  const auto kept = frames[1];
  const std::vector<uint8_t> before(kept->dataY(), kept->dataY() + size_t(kept->strideY()) * kept->height());
  scene.reset();
  frames.clear();  // let go after the scene: nothing to give back to
  EXPECT_EQ(std::memcmp(before.data(), kept->dataY(), before.size()), 0);
}

TEST(SyntheticScene, DepthMapIsNearOnTheFigureAndFarBehindIt) {
  SyntheticScene scene(641, 480);
  const double t = 2.5;
  auto depth = scene.depthMap(t);
  ASSERT_TRUE(depth);
  EXPECT_EQ(depth->pixelFormatType(), media::kCVPixelFormatType_DepthFloat32);
  EXPECT_EQ(depth->width(), 321);
  EXPECT_EQ(depth->height(), 240);
  const auto l = scene.layout(t);
  int near = 0, far = 0, mismatched = 0;
  for (int y = 0; y < depth->height(); ++y) {
    const auto* row = reinterpret_cast<const float*>(depth->baseAddress() + y * depth->bytesPerRow());
    for (int x = 0; x < depth->width(); ++x) {
      const bool onFigure = l.containsForeground(2 * x + 1, 2 * y + 1);
      if (row[x] == SyntheticScene::kNearDepth) ++near;
      else if (row[x] == SyntheticScene::kFarDepth) ++far;
      mismatched += onFigure != (row[x] == SyntheticScene::kNearDepth);
    }
  }
  EXPECT_EQ(near + far, depth->width() * depth->height());
  EXPECT_EQ(mismatched, 0);
  EXPECT_GT(near, depth->width() * depth->height() / 20);
  EXPECT_GT(far, near);
  // The head's centre is near, a corner is far.
  const auto at = [&](double sx, double sy) {
    const int x = int(sx / 2), y = int(sy / 2);
    return reinterpret_cast<const float*>(depth->baseAddress() + y * depth->bytesPerRow())[x];
  };
  EXPECT_EQ(at(l.headX, l.headY), SyntheticScene::kNearDepth);
  EXPECT_EQ(at(1, 1), SyntheticScene::kFarDepth);
}

}  // namespace
}  // namespace platform::avfoundation
