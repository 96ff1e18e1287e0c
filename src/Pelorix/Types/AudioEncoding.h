/*
 * Models an audio encoding as a bit-rate limit on top of MediaEncoding, with comparison, hashing
 * and a fixed set of presets. The comparisons and the hash read only maxBitrate, so two encodings
 * with the same limit are interchangeable as keys.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "Pelorix/Types/MediaEncoding.h"

namespace pelorix::sdk {

// Limits of an audio encoding. Equality and hash by maxBitrate; ordered by maxBitrate.
struct AudioEncoding : MediaEncoding {
    constexpr explicit AudioEncoding(int64_t maxBitrate) : MediaEncoding(maxBitrate) {}

    bool operator==(const AudioEncoding& other) const { return maxBitrate == other.maxBitrate; }
    bool operator<(const AudioEncoding& other) const { return maxBitrate < other.maxBitrate; }
    // This and the two operators below are derived from operator<, so the ordering rule lives in
    // one place.
    bool operator>(const AudioEncoding& other) const { return other < *this; }
    bool operator<=(const AudioEncoding& other) const { return !(other < *this); }
    bool operator>=(const AudioEncoding& other) const { return !(*this < other); }

    // Declared const without a value because the type is still incomplete inside its own body; the
    // constexpr definitions follow the struct.
    static const AudioEncoding presetTelephone;
    static const AudioEncoding presetSpeech;
    static const AudioEncoding presetMusic;
    static const AudioEncoding presetMusicStereo;
    static const AudioEncoding presetMusicHighQuality;
    static const AudioEncoding presetMusicHighQualityStereo;
    // The six presets in ascending bit rate.
    static const std::vector<AudioEncoding>& presets();
};

inline constexpr AudioEncoding AudioEncoding::presetTelephone{12000};
inline constexpr AudioEncoding AudioEncoding::presetSpeech{20000};
inline constexpr AudioEncoding AudioEncoding::presetMusic{32000};
inline constexpr AudioEncoding AudioEncoding::presetMusicStereo{48000};
inline constexpr AudioEncoding AudioEncoding::presetMusicHighQuality{64000};
inline constexpr AudioEncoding AudioEncoding::presetMusicHighQualityStereo{96000};

}  // namespace pelorix::sdk

// Must hash the same field operator== compares, or equal values could land in different buckets of
// an unordered container.
template <>
struct std::hash<pelorix::sdk::AudioEncoding> {
    size_t operator()(const pelorix::sdk::AudioEncoding& value) const noexcept {
        return std::hash<int64_t>{}(value.maxBitrate);
    }
};
