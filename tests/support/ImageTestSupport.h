#pragma once
// Helpers for tests that look at pixels: synthetic frames with four coloured quadrants, and mean
// colours of image regions.

#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/uikit/UIImage.h"
#include "platform/webrtc/RTCVideoFrameBuffer.h"

namespace pelorix::test {

struct Rgb {
    double r = 0, g = 0, b = 0;
    bool near(const Rgb& o, double tolerance = 40) const {
        return std::abs(r - o.r) <= tolerance && std::abs(g - o.g) <= tolerance && std::abs(b - o.b) <= tolerance;
    }
};
inline std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "rgb(" << c.r << ", " << c.g << ", " << c.b << ")";
}

inline const Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255}, kBlack{0, 0, 0};

// Quadrants of the synthetic frame: top left red, top right green, bottom left blue, bottom right white.
struct Quadrants {
    Rgb topLeft = kRed, topRight = kGreen, bottomLeft = kBlue, bottomRight = kWhite;
};

inline uint32_t toBGRA(const Rgb& c) {
    return 0xFF000000u | uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | uint32_t(c.b);
}

// An I420 buffer of the given size whose four quadrants have the four colours.
inline std::shared_ptr<platform::webrtc::RTCI420Buffer> makeQuadrantI420(int width, int height, Quadrants q = {}) {
    std::vector<uint8_t> argb(static_cast<size_t>(width) * height * 4);
    const int hw = width / 2, hh = height / 2;
    libyuv::ARGBRect(argb.data(), width * 4, 0, 0, hw, hh, toBGRA(q.topLeft));
    libyuv::ARGBRect(argb.data(), width * 4, hw, 0, width - hw, hh, toBGRA(q.topRight));
    libyuv::ARGBRect(argb.data(), width * 4, 0, hh, hw, height - hh, toBGRA(q.bottomLeft));
    libyuv::ARGBRect(argb.data(), width * 4, hw, hh, width - hw, height - hh, toBGRA(q.bottomRight));
    auto buffer = platform::webrtc::RTCI420Buffer::create(width, height);
    libyuv::ARGBToI420(argb.data(), width * 4, buffer->mutableDataY(), buffer->strideY(), buffer->mutableDataU(),
                       buffer->strideU(), buffer->mutableDataV(), buffer->strideV(), width, height);
    return buffer;
}

// Mean straight colour and mean alpha (0...255) of a region of an image.
struct RegionMean {
    Rgb color;
    double alpha = 0;
};

inline RegionMean meanOf(const platform::uikit::UIImage& image, int x0, int y0, int x1, int y1) {
    double r = 0, g = 0, b = 0, a = 0;
    int n = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            uint32_t p = image.pixel(x, y);
            a += p >> 24, r += (p >> 16) & 0xFF, g += (p >> 8) & 0xFF, b += p & 0xFF;
            ++n;
        }
    }
    if (n == 0) return {};
    return {{r / n, g / n, b / n}, a / n};
}

// The middle half of each quadrant of a rectangle, away from the edges that scaling blurs.
inline RegionMean quadrantMean(const platform::uikit::UIImage& image, int x, int y, int w, int h, int qx, int qy) {
    const int qw = w / 2, qh = h / 2;
    const int left = x + qx * qw + qw / 4, top = y + qy * qh + qh / 4;
    return meanOf(image, left, top, left + qw / 2, top + qh / 2);
}

// Runs `fn` on the main queue and returns its result.
template <class F>
auto onMain(F&& fn) {
    return platform::dispatch::DispatchQueue::main()->sync(std::forward<F>(fn));
}

}  // namespace pelorix::test
