#pragma once
// Measures of a frame of the synthetic scene (platform/avfoundation/SyntheticScene.h) that survive
// scaling and encoding: how much of the frame the orange figure covers, where it is, and how the
// figure and the checkerboard behind it differ.

#include <cstdint>

#include "platform/webrtc/RTCVideoFrame.h"

namespace platform::testing {

struct SceneStatistics {
  int width = 0;
  int height = 0;
  // Share of the pixels whose chroma is the figure's orange (strong Cr, weak Cb).
  double foregroundFraction = 0;
  // Centre of those pixels, in pixels; 0 when there are none.
  double centroidX = 0;
  double centroidY = 0;
  // Mean luma and Cr on and off the figure.
  double foregroundLuma = 0;
  double backgroundLuma = 0;
  double foregroundCr = 0;
  double backgroundCr = 0;
  // Standard deviation of the luma off the figure: the checkerboard's contrast.
  double backgroundLumaDeviation = 0;
};

SceneStatistics sceneStatistics(const platform::webrtc::RTCVideoFrame& frame);
SceneStatistics sceneStatistics(int width, int height, const uint8_t* y, int strideY, const uint8_t* u, int strideU,
                                const uint8_t* v, int strideV);

}  // namespace platform::testing
