#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Pelorix/Support/Hashing.h"
#include "platform/media/CMSampleBuffer.h"
#include "platform/webrtc/RTCRtpEncodingParameters.h"

namespace pelorix {
class VideoLayer;
}

namespace pelorix::sdk {

struct VideoEncoding;
struct VideoParameters;

// A size in pixels. Values are stored as given (no validation). Equality and hash over width and
// height; there is no ordering.
struct Dimensions {
    int32_t width = 0;
    int32_t height = 0;

    constexpr Dimensions(int32_t width, int32_t height) : width(width), height(height) {}
    constexpr explicit Dimensions(const platform::media::CMVideoDimensions& from)
        : width(from.width), height(from.height) {}

    bool operator==(const Dimensions&) const = default;

    // "1280x720"
    std::string description() const;

    // The size whose longer side is `size` and whose other side keeps this aspect ratio, computed
    // in double precision and cut toward zero. A size with a side of 0 or less, or a `size` of 0 or
    // less, gives Dimensions::zero.
    Dimensions aspectFit(int32_t size) const;

    // The preset list matching this size: the screen-share presets, or the 16:9 or 4:3 presets,
    // whichever aspect ratio is nearer (a tie, and a size with a side of 0 or less, go to 4:3).
    const std::vector<VideoParameters>& computeSuggestedPresets(bool isScreenShare) const;
    // The encoding of the first preset at least as wide as this size's longer side, or of the last
    // preset. An empty list gives the encoding of VideoParameters::presetH720_169.
    VideoEncoding computeSuggestedPreset(const std::vector<VideoParameters>& presets) const;
    // Sender encodings for the layers (absent entries dropped, at most three kept): the layer at
    // position i gets the id videoQualityRids[i], is active, is scaled by this size's longer side over
    // the layer's longer side (1.0 when the layer has no positive side) and carries the layer's
    // limits, clamped to the 32-bit range of the encoding parameters.
    std::vector<platform::webrtc::RTCRtpEncodingParameters> encodings(
        const std::vector<std::optional<VideoParameters>>& layers) const;
    // The wire layers announced for these encodings (active ones only): quality MEDIUM for "h", LOW
    // for "q", HIGH otherwise; this size divided by the scale (1.0 when absent or not a positive
    // number), rounded up; the maximum bit rate or 0. Values are clamped to the unsigned 32-bit range.
    // Defined with the wire conversions (Types/WireConversions.cpp).
    std::vector<pelorix::VideoLayer> videoLayers(
        const std::vector<platform::webrtc::RTCRtpEncodingParameters>& encodings) const;

    static const double aspectRatio169;
    static const double aspectRatio43;
    static const Dimensions zero;

    static const Dimensions h90_169;
    static const Dimensions h180_169;
    static const Dimensions h216_169;
    static const Dimensions h360_169;
    static const Dimensions h540_169;
    static const Dimensions h720_169;
    static const Dimensions h1080_169;
    static const Dimensions h1440_169;
    static const Dimensions h2160_169;

    static const Dimensions h120_43;
    static const Dimensions h180_43;
    static const Dimensions h240_43;
    static const Dimensions h360_43;
    static const Dimensions h480_43;
    static const Dimensions h540_43;
    static const Dimensions h720_43;
    static const Dimensions h1080_43;
    static const Dimensions h1440_43;

    // Deprecated aliases: references to the very presets they name.
    static const Dimensions& qvga169;
    static const Dimensions& vga169;
    static const Dimensions& qhd169;
    static const Dimensions& hd169;
    static const Dimensions& fhd169;
    static const Dimensions& qvga43;
    static const Dimensions& vga43;
    static const Dimensions& qhd43;
    static const Dimensions& hd43;
    static const Dimensions& fhd43;
};

namespace detail {
// True when the ratio of the longer to the shorter side is nearer 16:9 than 4:3. A tie, and a
// size with a side of 0 or less, count as 4:3.
bool isNearerAspectRatio169(const Dimensions& dimensions);
}  // namespace detail

inline constexpr double Dimensions::aspectRatio169 = 16.0 / 9.0;
inline constexpr double Dimensions::aspectRatio43 = 4.0 / 3.0;
inline constexpr Dimensions Dimensions::zero{0, 0};

inline constexpr Dimensions Dimensions::h90_169{160, 90};
inline constexpr Dimensions Dimensions::h180_169{320, 180};
inline constexpr Dimensions Dimensions::h216_169{384, 216};
inline constexpr Dimensions Dimensions::h360_169{640, 360};
inline constexpr Dimensions Dimensions::h540_169{960, 540};
inline constexpr Dimensions Dimensions::h720_169{1280, 720};
inline constexpr Dimensions Dimensions::h1080_169{1920, 1080};
inline constexpr Dimensions Dimensions::h1440_169{2560, 1440};
inline constexpr Dimensions Dimensions::h2160_169{3840, 2160};

inline constexpr Dimensions Dimensions::h120_43{160, 120};
inline constexpr Dimensions Dimensions::h180_43{240, 180};
inline constexpr Dimensions Dimensions::h240_43{320, 240};
inline constexpr Dimensions Dimensions::h360_43{480, 360};
inline constexpr Dimensions Dimensions::h480_43{640, 480};
inline constexpr Dimensions Dimensions::h540_43{720, 540};
inline constexpr Dimensions Dimensions::h720_43{960, 720};
inline constexpr Dimensions Dimensions::h1080_43{1440, 1080};
inline constexpr Dimensions Dimensions::h1440_43{1920, 1440};

inline constexpr const Dimensions& Dimensions::qvga169 = Dimensions::h180_169;
inline constexpr const Dimensions& Dimensions::vga169 = Dimensions::h360_169;
inline constexpr const Dimensions& Dimensions::qhd169 = Dimensions::h540_169;
inline constexpr const Dimensions& Dimensions::hd169 = Dimensions::h720_169;
inline constexpr const Dimensions& Dimensions::fhd169 = Dimensions::h1080_169;
inline constexpr const Dimensions& Dimensions::qvga43 = Dimensions::h180_43;
inline constexpr const Dimensions& Dimensions::vga43 = Dimensions::h360_43;
inline constexpr const Dimensions& Dimensions::qhd43 = Dimensions::h540_43;
inline constexpr const Dimensions& Dimensions::hd43 = Dimensions::h720_43;
inline constexpr const Dimensions& Dimensions::fhd43 = Dimensions::h1080_43;

}  // namespace pelorix::sdk

template <>
struct std::hash<pelorix::sdk::Dimensions> {
    size_t operator()(const pelorix::sdk::Dimensions& value) const noexcept {
        size_t seed = 0;
        pelorix::sdk::hashCombine(seed, value.width);
        pelorix::sdk::hashCombine(seed, value.height);
        return seed;
    }
};
