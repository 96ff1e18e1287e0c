/*
 * Orders video parameters, describes them as text, and supplies the preset lists and default
 * simulcast layers. Ordinary video picks one of two fixed preset lists by aspect ratio, while
 * screen sharing computes its lower layers from this object's own size and encoding.
 */
#include "Pelorix/Types/VideoParameters.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pelorix::sdk {
namespace {

// One lower screen-share layer: the full size divided by scaleDownBy, at fps frames per second.
struct Layer {
    double scaleDownBy;
    int64_t fps;
};

// A single lower layer: half the width and height at 3 frames per second.
constexpr Layer kScreenShareLayers[] = {{2.0, 3}};
constexpr int64_t kScreenShareMinBitrate = 150000;

}  // namespace

bool VideoParameters::operator<(const VideoParameters& other) const {
    // Widening before the multiplication keeps large sizes from overflowing 32 bits. Only the area
    // counts, so 640x360 and 360x640 with equal encodings are neither less nor greater, though
    // their dimensions differ; an ordered set would keep just one of them.
    int64_t area = static_cast<int64_t>(dimensions.width) * dimensions.height;
    int64_t otherArea = static_cast<int64_t>(other.dimensions.width) * other.dimensions.height;
    if (area != otherArea) return area < otherArea;
    return encoding < other.encoding;
}

std::string VideoParameters::description() const {
    return "VideoParameters(dimensions: " + dimensions.description() +
           ", maxBitrate: " + std::to_string(encoding.maxBitrate) + ", maxFps: " + std::to_string(encoding.maxFps) +
           ")";
}

// The chosen preset list is copied into the result, so callers may change it freely. The source
// size plays no part in the choice beyond its aspect ratio.
std::vector<VideoParameters> VideoParameters::defaultSimulcastLayers(bool isScreenShare) const {
    if (isScreenShare) return defaultScreenShareSimulcastLayers();
    return detail::isNearerAspectRatio169(dimensions) ? defaultSimulcastPresets169() : defaultSimulcastPresets43();
}

std::vector<VideoParameters> VideoParameters::defaultScreenShareSimulcastLayers() const {
    std::vector<VideoParameters> layers;
    for (const Layer& layer : kScreenShareLayers) {
        // Fractions are cut off: a height of 767 becomes 383.
        auto width = static_cast<int32_t>(std::trunc(dimensions.width / layer.scaleDownBy));
        auto height = static_cast<int32_t>(std::trunc(dimensions.height / layer.scaleDownBy));
        int64_t bitrate = kScreenShareMinBitrate;
        // A frame rate of 0 would mean dividing by zero, so such an encoding gets the minimum bit
        // rate.
        if (encoding.maxFps > 0) {
            // The bit rate shrinks with the pixel count and the frame rate. For 4000000 bits per
            // second at 15 fps the divisor is 2 x 2 x (15 / 3) = 20, giving 200000; for 2500000 it
            // gives 125000, which is raised to the minimum of 150000.
            double quotient = static_cast<double>(encoding.maxBitrate) /
                              (layer.scaleDownBy * layer.scaleDownBy *
                               (static_cast<double>(encoding.maxFps) / static_cast<double>(layer.fps)));
            // This bound is the largest double below 2^63, so the cast further down stays within
            // 64 bits.
            if (quotient >= 9223372036854774784.0) {
                bitrate = std::numeric_limits<int64_t>::max();
            } else if (quotient > static_cast<double>(kScreenShareMinBitrate)) {
                bitrate = static_cast<int64_t>(quotient);
            }
        }
        layers.emplace_back(Dimensions{width, height}, VideoEncoding{bitrate, layer.fps});
    }
    return layers;
}

const std::vector<VideoParameters>& VideoParameters::presets169() {
    // Built once, on the first call, with initialization that is thread-safe by the language
    // rules. The returned reference stays valid until static objects are destroyed at exit; the
    // other lists work the same way.
    static const std::vector<VideoParameters> list{presetH90_169,   presetH180_169,  presetH216_169,
                                                   presetH360_169,  presetH540_169,  presetH720_169,
                                                   presetH1080_169, presetH1440_169, presetH2160_169};
    return list;
}

const std::vector<VideoParameters>& VideoParameters::presets43() {
    static const std::vector<VideoParameters> list{presetH120_43, presetH180_43,  presetH240_43,
                                                   presetH360_43, presetH480_43,  presetH540_43,
                                                   presetH720_43, presetH1080_43, presetH1440_43};
    return list;
}

const std::vector<VideoParameters>& VideoParameters::presetsScreenShare() {
    // Several entries share a resolution and differ in frame rate, so the size alone does not
    // identify a preset here.
    static const std::vector<VideoParameters> list{presetScreenShareH360FPS3, presetScreenShareH720FPS5,
                                                   presetScreenShareH720FPS15, presetScreenShareH1080FPS15,
                                                   presetScreenShareH1080FPS30};
    return list;
}

const std::vector<VideoParameters>& VideoParameters::defaultSimulcastPresets169() {
    // Just two layers, which defaultSimulcastLayers hands out for sources nearer to 16:9; the 4:3
    // list below is its counterpart.
    static const std::vector<VideoParameters> list{presetH180_169, presetH360_169};
    return list;
}

const std::vector<VideoParameters>& VideoParameters::defaultSimulcastPresets43() {
    static const std::vector<VideoParameters> list{presetH180_43, presetH360_43};
    return list;
}

}  // namespace pelorix::sdk
