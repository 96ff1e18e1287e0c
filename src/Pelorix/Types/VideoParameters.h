/*
 * Pairs a video size with its bit rate and frame rate limits, and supplies the ready-made pairs
 * and simulcast layers built from them. Comparison is split: equality looks at both members, while
 * one hand-written less-than drives the other three relations. The presets are declared inside the
 * struct and defined below it as compile-time constants, so they can be read during the start-up
 * of other translation units. The hash at the end covers the same two members as equality, which
 * lets the type serve as a key in unordered containers.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Pelorix/Types/Dimensions.h"
#include "Pelorix/Types/VideoEncoding.h"

namespace pelorix::sdk {

// A video size with its encoding limits. Equality and hash over both; ordered by area
// (width x height, computed in 64 bits so no size overflows), then bit rate, then frame rate.
struct VideoParameters {
    Dimensions dimensions;
    VideoEncoding encoding;

    // Being constexpr, this constructor allows the presets further down to be
    // constant-initialized; work that can't run at compile time would break their definitions.
    constexpr VideoParameters(Dimensions dimensions, VideoEncoding encoding)
        : dimensions(dimensions), encoding(encoding) {}

    // Compares members one by one, so a member added later takes part without a change here.
    bool operator==(const VideoParameters&) const = default;
    // A tie in this order isn't equality: 1280x720 and 720x1280 with the same limits have equal
    // areas, so neither is less, yet == tells them apart. An ordered set or map keyed by this type
    // would keep just one of them.
    bool operator<(const VideoParameters& other) const;
    bool operator>(const VideoParameters& other) const { return other < *this; }
    // Built by negating the opposite less-than, so two values that tie in the order satisfy both
    // <= and >= even when == is false.
    bool operator<=(const VideoParameters& other) const { return !(other < *this); }
    bool operator>=(const VideoParameters& other) const { return !(*this < other); }

    // "VideoParameters(dimensions: 1280x720, maxBitrate: 1700000, maxFps: 30)"
    std::string description() const;

    // The default lower simulcast layers below this full-size layer: the screen-share layers, or
    // defaultSimulcastPresets169 / defaultSimulcastPresets43 by the nearer aspect ratio. Never empty.
    std::vector<VideoParameters> defaultSimulcastLayers(bool isScreenShare) const;
    // One layer per entry of the screen-share layer list (scale 2.0 at 3 fps): size divided by the
    // scale (cut toward zero), bit rate b / (s * s * (f / r)) cut toward zero with a floor of
    // 150000 bit/s. A full-size frame rate of 0 or less gives the floor; a quotient beyond the
    // 64-bit range gives the largest 64-bit value.
    std::vector<VideoParameters> defaultScreenShareSimulcastLayers() const;

    // These are declared const without a value because the struct is still incomplete here, and a
    // constexpr member of its own type isn't possible until the closing brace.
    static const VideoParameters presetH90_169;
    static const VideoParameters presetH180_169;
    static const VideoParameters presetH216_169;
    static const VideoParameters presetH360_169;
    static const VideoParameters presetH540_169;
    static const VideoParameters presetH720_169;
    static const VideoParameters presetH1080_169;
    static const VideoParameters presetH1440_169;
    static const VideoParameters presetH2160_169;

    static const VideoParameters presetH120_43;
    static const VideoParameters presetH180_43;
    static const VideoParameters presetH240_43;
    static const VideoParameters presetH360_43;
    static const VideoParameters presetH480_43;
    static const VideoParameters presetH540_43;
    static const VideoParameters presetH720_43;
    static const VideoParameters presetH1080_43;
    static const VideoParameters presetH1440_43;

    static const VideoParameters presetScreenShareH360FPS3;
    static const VideoParameters presetScreenShareH720FPS5;
    static const VideoParameters presetScreenShareH720FPS15;
    static const VideoParameters presetScreenShareH1080FPS15;
    static const VideoParameters presetScreenShareH1080FPS30;

    // Deprecated presets, with values of their own.
    static const VideoParameters presetQVGA169;
    static const VideoParameters presetVGA169;
    static const VideoParameters presetQHD169;
    static const VideoParameters presetHD169;
    static const VideoParameters presetFHD169;
    static const VideoParameters presetQVGA43;
    static const VideoParameters presetVGA43;
    static const VideoParameters presetQHD43;
    static const VideoParameters presetHD43;
    static const VideoParameters presetFHD43;
    static const VideoParameters presetScreenShareVGA;
    static const VideoParameters presetScreenShareHD5;
    static const VideoParameters presetScreenShareHD15;
    static const VideoParameters presetScreenShareFHD15;
    static const VideoParameters presetScreenShareFHD30;

    // Preset lists, each in ascending order.
    static const std::vector<VideoParameters>& presets169();
    static const std::vector<VideoParameters>& presets43();
    static const std::vector<VideoParameters>& presetsScreenShare();
    // The layer lists that defaultSimulcastLayers picks from by aspect ratio. Like the other lists
    // they are handed out by const reference, so a caller that wants to change one works on a
    // copy.
    static const std::vector<VideoParameters>& defaultSimulcastPresets169();
    static const std::vector<VideoParameters>& defaultSimulcastPresets43();
};

// The inner braces hold the bit rate limit in bits per second and then the frame rate limit, here
// 60000 bit/s at 15 fps. The inline keyword lets many source files include this header and still
// share one object per preset.
inline constexpr VideoParameters VideoParameters::presetH90_169{Dimensions::h90_169, {60000, 15}};
inline constexpr VideoParameters VideoParameters::presetH180_169{Dimensions::h180_169, {120000, 15}};
inline constexpr VideoParameters VideoParameters::presetH216_169{Dimensions::h216_169, {180000, 15}};
inline constexpr VideoParameters VideoParameters::presetH360_169{Dimensions::h360_169, {300000, 20}};
inline constexpr VideoParameters VideoParameters::presetH540_169{Dimensions::h540_169, {600000, 25}};
inline constexpr VideoParameters VideoParameters::presetH720_169{Dimensions::h720_169, {1700000, 30}};
inline constexpr VideoParameters VideoParameters::presetH1080_169{Dimensions::h1080_169, {3000000, 30}};
inline constexpr VideoParameters VideoParameters::presetH1440_169{Dimensions::h1440_169, {5000000, 30}};
inline constexpr VideoParameters VideoParameters::presetH2160_169{Dimensions::h2160_169, {8000000, 30}};

// At a height that also exists in 16:9, the 4:3 preset keeps the frame rate and has a lower bit
// rate: at 720 lines it is 1500000 against 1700000, both at 30 fps.
inline constexpr VideoParameters VideoParameters::presetH120_43{Dimensions::h120_43, {80000, 15}};
inline constexpr VideoParameters VideoParameters::presetH180_43{Dimensions::h180_43, {100000, 15}};
inline constexpr VideoParameters VideoParameters::presetH240_43{Dimensions::h240_43, {150000, 15}};
inline constexpr VideoParameters VideoParameters::presetH360_43{Dimensions::h360_43, {225000, 20}};
inline constexpr VideoParameters VideoParameters::presetH480_43{Dimensions::h480_43, {300000, 20}};
inline constexpr VideoParameters VideoParameters::presetH540_43{Dimensions::h540_43, {450000, 25}};
inline constexpr VideoParameters VideoParameters::presetH720_43{Dimensions::h720_43, {1500000, 30}};
inline constexpr VideoParameters VideoParameters::presetH1080_43{Dimensions::h1080_43, {2500000, 30}};
inline constexpr VideoParameters VideoParameters::presetH1440_43{Dimensions::h1440_43, {3500000, 30}};

// Several of these share a size and differ just in their limits, so bit rate decides their order:
// 720 lines at 400000 sorts before 720 lines at 1000000. By the formula documented for the
// screen-share layers, 1500000 bit/s at 15 fps gives 1500000 / (2 * 2 * 5) = 75000, which the
// floor lifts to 150000.
inline constexpr VideoParameters VideoParameters::presetScreenShareH360FPS3{Dimensions::h360_169, {200000, 3}};
inline constexpr VideoParameters VideoParameters::presetScreenShareH720FPS5{Dimensions::h720_169, {400000, 5}};
inline constexpr VideoParameters VideoParameters::presetScreenShareH720FPS15{Dimensions::h720_169, {1000000, 15}};
inline constexpr VideoParameters VideoParameters::presetScreenShareH1080FPS15{Dimensions::h1080_169, {1500000, 15}};
// Has the same size and limits as presetH1080_169, so the two compare equal and can't be told
// apart by value.
inline constexpr VideoParameters VideoParameters::presetScreenShareH1080FPS30{Dimensions::h1080_169, {3000000, 30}};

inline constexpr VideoParameters VideoParameters::presetQVGA169{Dimensions::qvga169, {120000, 10}};
inline constexpr VideoParameters VideoParameters::presetVGA169{Dimensions::vga169, {300000, 20}};
inline constexpr VideoParameters VideoParameters::presetQHD169{Dimensions::qhd169, {600000, 25}};
// Allows 2000000 bit/s where presetH720_169 allows 1700000, so replacing one name by the other
// changes the limit that is applied.
inline constexpr VideoParameters VideoParameters::presetHD169{Dimensions::hd169, {2000000, 30}};
inline constexpr VideoParameters VideoParameters::presetFHD169{Dimensions::fhd169, {3000000, 30}};
inline constexpr VideoParameters VideoParameters::presetQVGA43{Dimensions::qvga43, {90000, 10}};
inline constexpr VideoParameters VideoParameters::presetVGA43{Dimensions::vga43, {225000, 20}};
inline constexpr VideoParameters VideoParameters::presetQHD43{Dimensions::qhd43, {450000, 25}};
inline constexpr VideoParameters VideoParameters::presetHD43{Dimensions::hd43, {1500000, 30}};
inline constexpr VideoParameters VideoParameters::presetFHD43{Dimensions::fhd43, {2800000, 30}};
// The limits of these five match, in order, those of the five newer screen-share presets; only the
// named size constants differ.
inline constexpr VideoParameters VideoParameters::presetScreenShareVGA{Dimensions::vga169, {200000, 3}};
inline constexpr VideoParameters VideoParameters::presetScreenShareHD5{Dimensions::hd169, {400000, 5}};
inline constexpr VideoParameters VideoParameters::presetScreenShareHD15{Dimensions::hd169, {1000000, 15}};
inline constexpr VideoParameters VideoParameters::presetScreenShareFHD15{Dimensions::fhd169, {1500000, 15}};
inline constexpr VideoParameters VideoParameters::presetScreenShareFHD30{Dimensions::fhd169, {3000000, 30}};

}  // namespace pelorix::sdk

// Hashes by feeding both members into one running seed. Equal values must give equal hashes, which
// holds as long as nothing outside operator== is mixed in. A new member joins the defaulted == by
// itself but has to be added here by hand; leaving it out keeps lookups correct and merely causes
// more collisions.
template <>
struct std::hash<pelorix::sdk::VideoParameters> {
    size_t operator()(const pelorix::sdk::VideoParameters& value) const noexcept {
        size_t seed = 0;
        pelorix::sdk::hashCombine(seed, value.dimensions);
        pelorix::sdk::hashCombine(seed, value.encoding);
        return seed;
    }
};
