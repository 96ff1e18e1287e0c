#pragma once

#include <array>
#include <string_view>

#include "Pelorix/Support/RawValue.h"

namespace pelorix::sdk {

// The three simulcast qualities.
enum class VideoQuality { low = 0, medium = 1, high = 2 };

template <>
struct RawValueRange<VideoQuality> {
    static constexpr int64_t min = 0;
    static constexpr int64_t max = 2;
};

// Layer ids of the simulcast layers by position: first "q", second "h", third "f".
inline constexpr std::array<std::string_view, 3> videoQualityRids{"q", "h", "f"};

// "low", "medium" or "high".
std::string_view toString(VideoQuality quality);

}  // namespace pelorix::sdk
