#include "platform/avfoundation/SyntheticScene.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "libyuv/convert_from_argb.h"

namespace platform::avfoundation {
namespace {

// The pixel columns [first, last] whose centres lie inside a span centred at `centre` with half
// width `half`, clipped to the row.
std::pair<int, int> columns(double centre, double half, int width) {
  const int first = std::max(0, static_cast<int>(std::ceil(centre - half - 0.5)));
  const int last = std::min(width - 1, static_cast<int>(std::floor(centre + half - 0.5)));
  return {first, last};
}

void fillSpan(uint8_t* row, int first, int last, SyntheticScene::Color color) {
  for (int x = first; x <= last; ++x) {
    uint8_t* p = row + x * 4;
    p[0] = color.b;
    p[1] = color.g;
    p[2] = color.r;
    p[3] = 255;
  }
}

}  // namespace

bool SyntheticSceneLayout::containsForeground(double x, double y) const {
  const double hx = x - headX, hy = y - headY;
  if (hx * hx + hy * hy < headRadius * headRadius) return true;
  const double bx = (x - bodyX) / bodyRadiusX, by = (y - bodyY) / bodyRadiusY;
  return bx * bx + by * by < 1.0;
}

SyntheticScene::SyntheticScene(int width, int height)
    : width_(std::clamp(width, 1, media::CVPixelBuffer::kMaxSide)),
      height_(std::clamp(height, 1, media::CVPixelBuffer::kMaxSide)), cell_(std::max(2, (width_ + 80) / 160)) {
  background_.resize(static_cast<size_t>(width_) * height_ * 4);
  for (int y = 0; y < height_; ++y) {
    uint8_t* row = background_.data() + static_cast<size_t>(y) * width_ * 4;
    for (int x = 0; x < width_; ++x) {
      const bool light = ((x / cell_) + (y / cell_)) % 2 == 0;
      fillSpan(row, x, x, light ? kBackgroundLight : kBackgroundDark);
    }
  }
}

SyntheticSceneLayout SyntheticScene::layout(double seconds) const {
  const double phase = std::isfinite(seconds) ? std::sin(2 * std::numbers::pi * seconds / kPeriodSeconds) : 0.0;
  const double unit = std::min(width_, height_);
  SyntheticSceneLayout l;
  l.headRadius = 0.13 * unit;
  l.headX = width_ * (0.5 + 0.25 * phase);
  l.headY = height_ * 0.38;
  l.bodyX = l.headX;
  l.bodyRadiusX = 1.6 * l.headRadius;
  l.bodyRadiusY = 2.0 * l.headRadius;
  l.bodyY = l.headY + l.headRadius + 0.85 * l.bodyRadiusY;
  return l;
}

void SyntheticScene::drawFigure(double seconds, uint8_t* bgra, int strideBGRA) const {
  const auto l = layout(seconds);
  const int top = std::max(0, static_cast<int>(l.headY - l.headRadius));
  const int bottom = std::min(height_ - 1, static_cast<int>(std::ceil(l.bodyY + l.bodyRadiusY)));
  for (int y = top; y <= bottom; ++y) {
    uint8_t* row = bgra + static_cast<size_t>(y) * strideBGRA;
    const double cy = y + 0.5;
    const double hy = cy - l.headY;
    if (std::abs(hy) < l.headRadius) {
      auto [first, last] = columns(l.headX, std::sqrt(l.headRadius * l.headRadius - hy * hy), width_);
      fillSpan(row, first, last, kForegroundColor);
    }
    const double by = (cy - l.bodyY) / l.bodyRadiusY;
    if (std::abs(by) < 1.0) {
      auto [first, last] = columns(l.bodyX, l.bodyRadiusX * std::sqrt(1.0 - by * by), width_);
      fillSpan(row, first, last, kForegroundColor);
    }
  }
}

void SyntheticScene::renderBGRA(double seconds, uint8_t* bgra, int strideBGRA) const {
  const size_t rowBytes = static_cast<size_t>(width_) * 4;
  for (int y = 0; y < height_; ++y) {
    std::memcpy(bgra + static_cast<size_t>(y) * strideBGRA, background_.data() + y * rowBytes, rowBytes);
  }
  drawFigure(seconds, bgra, strideBGRA);
}

void SyntheticScene::renderNV12(double seconds, uint8_t* y, int strideY, uint8_t* uv, int strideUV) {
  scratch_.resize(background_.size());
  renderBGRA(seconds, scratch_.data(), width_ * 4);
  // libyuv's "ARGB" is B, G, R, A in memory: the platform's BGRA.
  libyuv::ARGBToNV12(scratch_.data(), width_ * 4, y, strideY, uv, strideUV, width_, height_);
}

std::shared_ptr<media::CVPixelBuffer> SyntheticScene::pixelBuffer(double seconds, media::OSType pixelFormat) {
  const bool bgra = pixelFormat == media::kCVPixelFormatType_32BGRA;
  const bool nv12 = pixelFormat == media::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange ||
                    pixelFormat == media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
  if (!bgra && !nv12) return nullptr;
  auto buffer = media::CVPixelBuffer::create(width_, height_, pixelFormat);
  if (!buffer) return nullptr;
  media::CVPixelBufferLock lock(*buffer, media::CVPixelBufferLockFlags::readWrite);
  if (bgra) {
    renderBGRA(seconds, buffer->baseAddress(), static_cast<int>(buffer->bytesPerRow()));
  } else {
    renderNV12(seconds, buffer->baseAddressOfPlane(0), static_cast<int>(buffer->bytesPerRowOfPlane(0)),
               buffer->baseAddressOfPlane(1), static_cast<int>(buffer->bytesPerRowOfPlane(1)));
  }
  return buffer;
}

std::shared_ptr<media::CVPixelBuffer> SyntheticScene::depthMap(double seconds) const {
  const int w = (width_ + 1) / 2, h = (height_ + 1) / 2;
  auto buffer = media::CVPixelBuffer::create(w, h, media::kCVPixelFormatType_DepthFloat32);
  if (!buffer) return nullptr;
  media::CVPixelBufferLock lock(*buffer, media::CVPixelBufferLockFlags::readWrite);
  const auto l = layout(seconds);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<float*>(buffer->baseAddress() + static_cast<size_t>(y) * buffer->bytesPerRow());
    for (int x = 0; x < w; ++x) {
      // The centre of this depth pixel in scene pixels.
      row[x] = l.containsForeground(2.0 * x + 1.0, 2.0 * y + 1.0) ? kNearDepth : kFarDepth;
    }
  }
  return buffer;
}

}  // namespace platform::avfoundation
