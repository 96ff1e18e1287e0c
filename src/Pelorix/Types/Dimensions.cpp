/*
 * Turns a video size into a fitted size, a suggested preset and the RTP encodings of its layers.
 * Presets and layers are matched by the longer side, so portrait and landscape sizes of the same
 * shape get the same result.
 */
#include "Pelorix/Types/Dimensions.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Pelorix/Types/VideoParameters.h"
#include "Pelorix/Types/VideoQuality.h"

namespace pelorix::sdk {

bool detail::isNearerAspectRatio169(const Dimensions& dimensions) {
    int32_t longer = std::max(dimensions.width, dimensions.height);
    int32_t shorter = std::min(dimensions.width, dimensions.height);
    if (shorter <= 0) return false;
    double ratio = static_cast<double>(longer) / static_cast<double>(shorter);
    // Compares distances to the two ratios: 1280x720 gives about 1.78 and answers true, 640x480
    // gives about 1.33 and answers false. A tie answers false.
    return std::abs(ratio - Dimensions::aspectRatio169) < std::abs(ratio - Dimensions::aspectRatio43);
}

std::string Dimensions::description() const {
    return std::to_string(width) + "x" + std::to_string(height);
}

Dimensions Dimensions::aspectFit(int32_t size) const {
    if (width <= 0 || height <= 0 || size <= 0) return zero;
    // The computed side is never longer than `size`, so it always fits 32 bits.
    if (width >= height) {
        double side = static_cast<double>(height) / static_cast<double>(width) * static_cast<double>(size);
        // The cast drops the fraction: 1280x720 fitted to 500 gives 281.25, so 500x281. A very
        // thin picture can end with a side of 0.
        return {size, static_cast<int32_t>(side)};
    }
    double side = static_cast<double>(width) / static_cast<double>(height) * static_cast<double>(size);
    return {static_cast<int32_t>(side), size};
}

const std::vector<VideoParameters>& Dimensions::computeSuggestedPresets(bool isScreenShare) const {
    if (isScreenShare) return VideoParameters::presetsScreenShare();
    return detail::isNearerAspectRatio169(*this) ? VideoParameters::presets169() : VideoParameters::presets43();
}

VideoEncoding Dimensions::computeSuggestedPreset(const std::vector<VideoParameters>& presets) const {
    if (presets.empty()) return VideoParameters::presetH720_169.encoding;
    int32_t longer = std::max(width, height);
    // Takes the first preset wide enough, so the list must run from small to large; a size beyond
    // them all gets the last one.
    for (const auto& preset : presets) {
        if (preset.dimensions.width >= longer) return preset.encoding;
    }
    return presets.back().encoding;
}

namespace {

// Limits the 64-bit value before narrowing, so 3000000000 becomes 2147483647 instead of wrapping
// to a negative number.
int clampToInt(int64_t value) {
    return static_cast<int>(
        std::clamp<int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

std::vector<platform::webrtc::RTCRtpEncodingParameters> Dimensions::encodings(
    const std::vector<std::optional<VideoParameters>>& layers) const {
    std::vector<platform::webrtc::RTCRtpEncodingParameters> result;
    int32_t longer = std::max(width, height);
    for (const auto& layer : layers) {
        if (!layer) continue;
        // Each encoding needs its own rid, so layers beyond the number of rids are dropped. Empty
        // layers are skipped earlier and use up no rid.
        if (result.size() == videoQualityRids.size()) break;
        int32_t layerLonger = std::max(layer->dimensions.width, layer->dimensions.height);
        platform::webrtc::RTCRtpEncodingParameters parameters;
        parameters.rid = std::string(videoQualityRids[result.size()]);
        parameters.isActive = true;
        // For a 1280x720 source and a 640x360 layer this is 2.0, halving each side.
        double scale = static_cast<double>(longer) / static_cast<double>(layerLonger);
        // A layer without a positive side would divide by zero; such a layer is sent unscaled.
        parameters.scaleResolutionDownBy = layerLonger > 0 && std::isfinite(scale) ? scale : 1.0;
        parameters.maxBitrateBps = clampToInt(layer->encoding.maxBitrate);
        parameters.maxFramerate = clampToInt(layer->encoding.maxFps);
        result.push_back(std::move(parameters));
    }
    return result;
}

}  // namespace pelorix::sdk
