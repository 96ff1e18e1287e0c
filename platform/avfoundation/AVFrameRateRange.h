#pragma once

#include <cmath>
#include <cstdint>

#include "platform/media/CMTime.h"

namespace platform::avfoundation {

// One range of frame rates a capture format supports, in frames per second. A plain value.
struct AVFrameRateRange {
  double minFrameRate = 0;
  double maxFrameRate = 0;

  // The frame durations at the ends of the range (the shortest duration belongs to the highest
  // rate); an invalid time for a rate that is not positive.
  media::CMTime minFrameDuration() const { return durationOf(maxFrameRate); }
  media::CMTime maxFrameDuration() const { return durationOf(minFrameRate); }
  bool contains(double fps) const { return minFrameRate <= fps && fps <= maxFrameRate; }

  bool operator==(const AVFrameRateRange&) const = default;

 private:
  static media::CMTime durationOf(double fps) {
    if (!(fps > 0) || !std::isfinite(fps)) return media::CMTime::invalid();
    return media::CMTime::fromSeconds(1.0 / fps, 1'000'000);
  }
};

}  // namespace platform::avfoundation
