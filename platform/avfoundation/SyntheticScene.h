#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/media/CVPixelBuffer.h"
#include "platform/media/PixelFormat.h"

namespace platform::webrtc {
class RTCNV12Buffer;
}

namespace platform::avfoundation {

// Where the scene's figure is at one moment, in pixels of a frame of the scene's size: a head (a
// disc) above a body (an ellipse that may reach past the bottom edge).
struct SyntheticSceneLayout {
  double headX = 0, headY = 0, headRadius = 0;
  double bodyX = 0, bodyY = 0, bodyRadiusX = 0, bodyRadiusY = 0;
  // Whether the point (pixel centres are at +0.5) lies on the figure.
  bool containsForeground(double x, double y) const;
};

// The picture the synthetic cameras and the screen recorder show: an orange, person-like figure
// that sways left and right (period kPeriodSeconds) in front of a fine grey checkerboard, so that
// blur, scaling and motion are easy to see and to measure (mean colour on and off the figure,
// the figure's centroid, the background's contrast). Also gives the matching depth map.
//
// One object per producing thread: it keeps the rendered background and scratch memory.
class SyntheticScene {
 public:
  struct Color {
    uint8_t b, g, r;
  };
  static constexpr Color kForegroundColor{32, 128, 240};
  static constexpr Color kBackgroundDark{40, 40, 40};
  static constexpr Color kBackgroundLight{215, 215, 215};
  // Depth in metres on the figure and behind it.
  static constexpr float kNearDepth = 0.6f;
  static constexpr float kFarDepth = 3.0f;
  static constexpr double kPeriodSeconds = 4.0;

  // Sides are clamped to 1...CVPixelBuffer::kMaxSide.
  SyntheticScene(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  // Side of one checkerboard square: about 1/160 of the width, at least 2 pixels.
  int cellSize() const { return cell_; }
  SyntheticSceneLayout layout(double seconds) const;

  // Draws the scene at `seconds` into 32-bit BGRA memory of the scene's size.
  void renderBGRA(double seconds, uint8_t* bgra, int strideBGRA) const;
  // Draws the scene as NV12 (converted from BGRA with libyuv, BT.601 video range, as libwebrtc
  // reads NV12 and I420). Only the figure moves: the background is converted once and copied, the
  // figure's inner blocks take its colour's values and only its edge blocks are drawn and converted
  // again, so the result is the whole frame's conversion to the byte.
  void renderNV12(double seconds, uint8_t* y, int strideY, uint8_t* uv, int strideUV);
  // A frame of the scene at `seconds` as renderNV12 draws it, in a buffer from the scene's small
  // pool: a buffer goes back to the pool when its last holder lets go of it, and is drawn again only
  // once no frame handed to libwebrtc holds its pixels either. A reused buffer gets back the
  // background only where the figure was when it was last drawn, then the new figure.
  std::shared_ptr<webrtc::RTCNV12Buffer> nv12Buffer(double seconds);
  // Buffers waiting in the pool for reuse (for tests).
  size_t pooledNV12Buffers() const;
  // A new pixel buffer of the scene in 32-bit BGRA or either NV12 format; nothing for another format.
  std::shared_ptr<media::CVPixelBuffer> pixelBuffer(double seconds, media::OSType pixelFormat);
  // A new depth map (kCVPixelFormatType_DepthFloat32) at half the scene's size, rounded up:
  // kNearDepth where the figure is, kFarDepth elsewhere.
  std::shared_ptr<media::CVPixelBuffer> depthMap(double seconds) const;

 private:
  // Draws the figure into BGRA memory that holds the scene's part from (originX, originY) of
  // width x height; the figure is clipped to that part.
  void drawFigure(const SyntheticSceneLayout& l, uint8_t* bgra, int strideBGRA, int originX, int originY, int width,
                  int height) const;

  // The columns [lo, hi) of rows row and row + 1 that one frame's figure was drawn into.
  struct DrawnSpan {
    int row, lo, hi;
  };
  struct NV12Pool;

  // Converts the background and the figure's colour on the first NV12 frame.
  void prepareNV12();
  // Draws the figure over an NV12 frame that holds the background; notes the spans it drew into.
  void drawFigureNV12(double seconds, uint8_t* y, int strideY, uint8_t* uv, int strideUV,
                      std::vector<DrawnSpan>* drawn);
  // Puts the background back into `spans` of an NV12 frame.
  void restoreBackgroundNV12(const std::vector<DrawnSpan>& spans, uint8_t* y, int strideY, uint8_t* uv,
                             int strideUV) const;

  int width_;
  int height_;
  int cell_;
  std::shared_ptr<NV12Pool> pool_;
  std::vector<uint8_t> background_;  // BGRA, tightly packed
  std::vector<uint8_t> scratch_;       // the figure's edge blocks in BGRA, for NV12 frames
  std::vector<uint8_t> scratchY_;      // ... and converted
  std::vector<uint8_t> scratchUV_;
  std::vector<DrawnSpan> edges_;       // the edge blocks of the frame being drawn
  std::vector<uint8_t> backgroundY_;   // the background in NV12 (made on the first NV12 frame)
  std::vector<uint8_t> backgroundUV_;
  uint8_t figureY_ = 0;
  uint8_t figureUV_[2] = {0, 0};
  uint8_t figureUVRow_[8] = {};        // figureUV_ repeated, for filling chroma rows
};

}  // namespace platform::avfoundation
