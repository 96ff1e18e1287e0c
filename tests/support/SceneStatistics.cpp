/*
 * Sorts the pixels of an I420 frame by chroma into figure and background, sums both groups in one
 * pass and turns the sums into means. The frame overload converts the buffer and passes its planes
 * on; without a buffer or a conversion it returns zeros.
 */
#include "support/SceneStatistics.h"

#include <algorithm>
#include <cmath>

#include "platform/webrtc/RTCVideoFrameBuffer.h"

namespace platform::testing {

SceneStatistics sceneStatistics(int width, int height, const uint8_t* y, int strideY, const uint8_t* u, int strideU,
                                const uint8_t* v, int strideV) {
  SceneStatistics s;
  s.width = width;
  s.height = height;
  double fgCount = 0, fgX = 0, fgY = 0, fgLuma = 0, fgCr = 0;
  double bgCount = 0, bgLuma = 0, bgLuma2 = 0, bgCr = 0;
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      const double luma = y[row * strideY + col];
      // Chroma is halved both ways, so columns 2 and 3 of rows 4 and 5 share sample (1, 2).
      const int cb = u[(row / 2) * strideU + col / 2];
      const int cr = v[(row / 2) * strideV + col / 2];
      if (cr > 150 && cb < 110) {
        ++fgCount;
        // Counts from pixel centres: a figure over columns 0 to 3 gives 8 / 4 = 2.
        fgX += col + 0.5;
        fgY += row + 0.5;
        fgLuma += luma;
        fgCr += cr;
      } else {
        ++bgCount;
        bgLuma += luma;
        bgLuma2 += luma * luma;
        bgCr += cr;
      }
    }
  }
  const double total = double(width) * height;
  s.foregroundFraction = total > 0 ? fgCount / total : 0;
  if (fgCount > 0) {
    s.centroidX = fgX / fgCount;
    s.centroidY = fgY / fgCount;
    s.foregroundLuma = fgLuma / fgCount;
    s.foregroundCr = fgCr / fgCount;
  }
  if (bgCount > 0) {
    s.backgroundLuma = bgLuma / bgCount;
    s.backgroundCr = bgCr / bgCount;
    // Mean square minus squared mean; rounding can take it just below zero, where the root would
    // be NaN.
    s.backgroundLumaDeviation = std::sqrt(std::max(0.0, bgLuma2 / bgCount - s.backgroundLuma * s.backgroundLuma));
  }
  return s;
}

SceneStatistics sceneStatistics(const platform::webrtc::RTCVideoFrame& frame) {
  if (!frame.buffer()) return {};
  auto i420 = frame.buffer()->toI420();
  if (!i420) return {};
  return sceneStatistics(i420->width(), i420->height(), i420->dataY(), i420->strideY(), i420->dataU(), i420->strideU(),
                         i420->dataV(), i420->strideV());
}

}  // namespace platform::testing
