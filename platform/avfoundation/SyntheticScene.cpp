#include "platform/avfoundation/SyntheticScene.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>

#include "libyuv/convert_from_argb.h"
#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/webrtc/RTCVideoFrameBuffer.h"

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

// The most buffers the pool keeps for reuse: enough for a frame being drawn, one being sent and
// one an encoder still holds.
constexpr size_t kPooledNV12BuffersMaximum = 4;

}  // namespace

struct SyntheticScene::NV12Pool {
  struct Entry {
    std::shared_ptr<webrtc::RTCNV12Buffer> buffer;
    std::vector<DrawnSpan> drawn;  // where the figure is in it
  };
  platform::Mutex mutex;
  std::vector<Entry> free GUARDED_BY(mutex);

  void giveBack(Entry&& entry) {
    std::lock_guard lock(mutex);
    if (free.size() < kPooledNV12BuffersMaximum) free.push_back(std::move(entry));
  }
};

bool SyntheticSceneLayout::containsForeground(double x, double y) const {
  const double hx = x - headX, hy = y - headY;
  if (hx * hx + hy * hy < headRadius * headRadius) return true;
  const double bx = (x - bodyX) / bodyRadiusX, by = (y - bodyY) / bodyRadiusY;
  return bx * bx + by * by < 1.0;
}

SyntheticScene::SyntheticScene(int width, int height)
    : width_(std::clamp(width, 1, media::CVPixelBuffer::kMaxSide)),
      height_(std::clamp(height, 1, media::CVPixelBuffer::kMaxSide)), cell_(std::max(2, (width_ + 80) / 160)),
      pool_(std::make_shared<NV12Pool>()) {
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

void SyntheticScene::drawFigure(const SyntheticSceneLayout& l, uint8_t* bgra, int strideBGRA, int originX, int originY,
                                int width, int height) const {
  const int top = std::max(originY, static_cast<int>(l.headY - l.headRadius));
  const int bottom = std::min(originY + height - 1, static_cast<int>(std::ceil(l.bodyY + l.bodyRadiusY)));
  const auto span = [&](uint8_t* row, std::pair<int, int> cols) {
    const int first = std::max(cols.first, originX), last = std::min(cols.second, originX + width - 1);
    if (first <= last) fillSpan(row, first - originX, last - originX, kForegroundColor);
  };
  for (int y = top; y <= bottom; ++y) {
    uint8_t* row = bgra + static_cast<size_t>(y - originY) * strideBGRA;
    const double cy = y + 0.5;
    const double hy = cy - l.headY;
    if (std::abs(hy) < l.headRadius) span(row, columns(l.headX, std::sqrt(l.headRadius * l.headRadius - hy * hy), width_));
    const double by = (cy - l.bodyY) / l.bodyRadiusY;
    if (std::abs(by) < 1.0) span(row, columns(l.bodyX, l.bodyRadiusX * std::sqrt(1.0 - by * by), width_));
  }
}

void SyntheticScene::renderBGRA(double seconds, uint8_t* bgra, int strideBGRA) const {
  const size_t rowBytes = static_cast<size_t>(width_) * 4;
  for (int y = 0; y < height_; ++y) {
    std::memcpy(bgra + static_cast<size_t>(y) * strideBGRA, background_.data() + y * rowBytes, rowBytes);
  }
  drawFigure(layout(seconds), bgra, strideBGRA, 0, 0, width_, height_);
}

void SyntheticScene::prepareNV12() {
  if (!backgroundY_.empty()) return;
  const int chromaWidth = (width_ + 1) / 2, chromaHeight = (height_ + 1) / 2;
  backgroundY_.resize(static_cast<size_t>(width_) * height_);
  backgroundUV_.resize(static_cast<size_t>(chromaWidth) * 2 * chromaHeight);
  libyuv::ARGBToNV12(background_.data(), width_ * 4, backgroundY_.data(), width_, backgroundUV_.data(), chromaWidth * 2,
                     width_, height_);
  std::vector<uint8_t> block(64 * 2 * 4);
  for (int i = 0; i < 64 * 2; ++i) fillSpan(block.data() + i * 4, 0, 0, kForegroundColor);
  uint8_t blockY[64 * 2], blockUV[64];
  libyuv::ARGBToNV12(block.data(), 64 * 4, blockY, 64, blockUV, 64, 64, 2);
  figureY_ = blockY[0];
  figureUV_[0] = blockUV[0];
  figureUV_[1] = blockUV[1];
  for (size_t i = 0; i < sizeof(figureUVRow_); i += 2) {
    figureUVRow_[i] = figureUV_[0];
    figureUVRow_[i + 1] = figureUV_[1];
  }
}

void SyntheticScene::renderNV12(double seconds, uint8_t* y, int strideY, uint8_t* uv, int strideUV) {
  prepareNV12();
  const int chromaWidth = (width_ + 1) / 2, chromaHeight = (height_ + 1) / 2;
  for (int row = 0; row < height_; ++row) {
    std::memcpy(y + static_cast<size_t>(row) * strideY, backgroundY_.data() + static_cast<size_t>(row) * width_, width_);
  }
  for (int row = 0; row < chromaHeight; ++row) {
    std::memcpy(uv + static_cast<size_t>(row) * strideUV, backgroundUV_.data() + static_cast<size_t>(row) * chromaWidth * 2,
                static_cast<size_t>(chromaWidth) * 2);
  }
  drawFigureNV12(seconds, y, strideY, uv, strideUV, nullptr);
}

void SyntheticScene::restoreBackgroundNV12(const std::vector<DrawnSpan>& spans, uint8_t* y, int strideY, uint8_t* uv,
                                           int strideUV) const {
  const int chromaBytes = (width_ + 1) / 2 * 2;
  for (const auto& s : spans) {
    const int rows = std::min(2, height_ - s.row);
    for (int r = 0; r < rows; ++r) {
      std::memcpy(y + static_cast<size_t>(s.row + r) * strideY + s.lo,
                  backgroundY_.data() + static_cast<size_t>(s.row + r) * width_ + s.lo, s.hi - s.lo);
    }
    // A span of an odd-width frame may end at the last column, whose chroma pair is a whole one.
    const int uvHi = std::min(chromaBytes, (s.hi + 1) & ~1);
    std::memcpy(uv + static_cast<size_t>(s.row / 2) * strideUV + s.lo,
                backgroundUV_.data() + static_cast<size_t>(s.row / 2) * chromaBytes + s.lo, uvHi - s.lo);
  }
}

void SyntheticScene::drawFigureNV12(double seconds, uint8_t* y, int strideY, uint8_t* uv, int strideUV,
                                    std::vector<DrawnSpan>* drawn) {
  if (drawn) drawn->clear();
  // Only the figure differs from the background. It is one colour and its two shapes share a
  // centre, so each row holds one span of it: per pair of rows, the 2x2 blocks that lie wholly
  // inside the figure take the figure colour's Y and UV, and only the blocks at its edges are drawn
  // and converted. Every block's values depend on its own four pixels, so the result is the whole
  // frame's conversion to the byte.
  const auto l = layout(seconds);
  const double headRadius2 = l.headRadius * l.headRadius;
  const auto spanOf = [&](int row) {
    const double cy = row + 0.5;
    std::pair<int, int> span{width_, -1};
    const double hy = cy - l.headY;
    if (std::abs(hy) < l.headRadius) span = columns(l.headX, std::sqrt(headRadius2 - hy * hy), width_);
    const double by = (cy - l.bodyY) / l.bodyRadiusY;
    if (std::abs(by) < 1.0) {
      const auto body = columns(l.bodyX, l.bodyRadiusX * std::sqrt(1.0 - by * by), width_);
      if (body.first <= body.second) {
        span = span.first <= span.second
                   ? std::pair<int, int>{std::min(span.first, body.first), std::max(span.second, body.second)}
                   : body;
      }
    }
    return span;
  };
  // The edge blocks are gathered one under another into scratch (each pair of rows as a pair of
  // scratch rows), drawn there and converted in one go, then copied into place.
  edges_.clear();
  const int top = std::max(0, static_cast<int>(l.headY - l.headRadius) - 1) & ~1;
  const int bottom = std::min(height_ - 1, static_cast<int>(std::ceil(l.bodyY + l.bodyRadiusY)) + 1);
  for (int row = top; row <= bottom; row += 2) {
    const int rows = std::min(2, height_ - row);
    const auto first = spanOf(row);
    const auto second = rows == 2 ? spanOf(row + 1) : std::pair<int, int>{width_, -1};
    const bool hasFirst = first.first <= first.second, hasSecond = second.first <= second.second;
    if (!hasFirst && !hasSecond) continue;
    const int lo = std::min(hasFirst ? first.first : width_, hasSecond ? second.first : width_) & ~1;
    const int hi = std::min(width_, (std::max(first.second, second.second) + 2) & ~1);
    if (drawn) drawn->push_back({row, lo, hi});
    // The blocks both rows cover whole.
    int solidFrom = hi, solidTo = hi;
    if (hasFirst && hasSecond) {
      const int from = (std::max(first.first, second.first) + 1) & ~1;
      const int to = (std::min(first.second, second.second) + 1) & ~1;
      if (from < to) {
        solidFrom = from;
        solidTo = to;
      }
    }
    if (lo < solidFrom) edges_.push_back({row, lo, solidFrom});
    if (solidTo < hi) edges_.push_back({row, solidTo, hi});
    if (solidFrom < solidTo) {
      for (int r = 0; r < 2; ++r) std::memset(y + static_cast<size_t>(row + r) * strideY + solidFrom, figureY_, solidTo - solidFrom);
      // Eight bytes (four U, V pairs) a store; solidTo - solidFrom is even.
      uint8_t* chroma = uv + static_cast<size_t>(row / 2) * strideUV + solidFrom;
      const int n = solidTo - solidFrom;
      int x = 0;
      for (; x + 8 <= n; x += 8) std::memcpy(chroma + x, figureUVRow_, 8);
      for (; x < n; x += 2) std::memcpy(chroma + x, figureUVRow_, 2);
    }
  }
  if (edges_.empty()) return;
  int widest = 0;
  for (const auto& e : edges_) widest = std::max(widest, e.hi - e.lo);
  // A whole number of libyuv's widest row steps, with room for an odd edge's repeated last pixel.
  const int w = (widest + 1 + 31) & ~31;
  const int stride = w * 4;
  const int scratchRows = static_cast<int>(edges_.size()) * 2;
  scratch_.resize(static_cast<size_t>(stride) * scratchRows);
  scratchY_.resize(static_cast<size_t>(w) * scratchRows);
  scratchUV_.resize(static_cast<size_t>(w) * scratchRows / 2);
  for (size_t k = 0; k < edges_.size(); ++k) {
    const auto& e = edges_[k];
    const int rows = std::min(2, height_ - e.row), n = e.hi - e.lo;
    uint8_t* block = scratch_.data() + k * 2 * stride;
    for (int r = 0; r < rows; ++r) {
      std::memcpy(block + static_cast<size_t>(r) * stride, background_.data() + (static_cast<size_t>(e.row + r) * width_ + e.lo) * 4,
                  static_cast<size_t>(n) * 4);
    }
    drawFigure(l, block, stride, e.lo, e.row, n, rows);
    // As libyuv converts a lone last row or column: paired with itself.
    if (rows == 1) std::memcpy(block + stride, block, static_cast<size_t>(n) * 4);
    if (n % 2) {
      for (int r = 0; r < 2; ++r) std::memcpy(block + r * stride + n * 4, block + r * stride + (n - 1) * 4, 4);
    }
  }
  // libyuv's "ARGB" is B, G, R, A in memory: the platform's BGRA.
  libyuv::ARGBToNV12(scratch_.data(), stride, scratchY_.data(), w, scratchUV_.data(), w, w, scratchRows);
  for (size_t k = 0; k < edges_.size(); ++k) {
    const auto& e = edges_[k];
    const int rows = std::min(2, height_ - e.row), n = e.hi - e.lo;
    for (int r = 0; r < rows; ++r) {
      std::memcpy(y + static_cast<size_t>(e.row + r) * strideY + e.lo, scratchY_.data() + (k * 2 + r) * w, n);
    }
    std::memcpy(uv + static_cast<size_t>(e.row / 2) * strideUV + e.lo, scratchUV_.data() + k * w, (n + 1) & ~1);
  }
}

std::shared_ptr<webrtc::RTCNV12Buffer> SyntheticScene::nv12Buffer(double seconds) {
  prepareNV12();
  NV12Pool::Entry entry;
  {
    std::lock_guard lock(pool_->mutex);
    auto& free = pool_->free;
    for (auto it = free.begin(); it != free.end(); ++it) {
      // One that a frame in libwebrtc still holds stays until it is let go (or makes room for others).
      if (!it->buffer->holdsPixelsAlone()) continue;
      entry = std::move(*it);
      free.erase(it);
      break;
    }
    if (!entry.buffer && free.size() >= kPooledNV12BuffersMaximum) free.erase(free.begin());
  }
  if (entry.buffer) {
    restoreBackgroundNV12(entry.drawn, entry.buffer->mutableDataY(), entry.buffer->strideY(),
                          entry.buffer->mutableDataUV(), entry.buffer->strideUV());
    drawFigureNV12(seconds, entry.buffer->mutableDataY(), entry.buffer->strideY(), entry.buffer->mutableDataUV(),
                   entry.buffer->strideUV(), &entry.drawn);
  } else {
    entry.buffer = webrtc::RTCNV12Buffer::create(width_, height_);
    uint8_t* y = entry.buffer->mutableDataY();
    uint8_t* uv = entry.buffer->mutableDataUV();
    const int strideY = entry.buffer->strideY(), strideUV = entry.buffer->strideUV();
    const int chromaBytes = (width_ + 1) / 2 * 2, chromaHeight = (height_ + 1) / 2;
    for (int row = 0; row < height_; ++row) {
      std::memcpy(y + static_cast<size_t>(row) * strideY, backgroundY_.data() + static_cast<size_t>(row) * width_, width_);
    }
    for (int row = 0; row < chromaHeight; ++row) {
      std::memcpy(uv + static_cast<size_t>(row) * strideUV, backgroundUV_.data() + static_cast<size_t>(row) * chromaBytes,
                  chromaBytes);
    }
    drawFigureNV12(seconds, y, strideY, uv, strideUV, &entry.drawn);
  }
  // The caller's buffer shares the pooled one's pixels; when its last holder lets go, the pooled
  // buffer and the note of where its figure is go back to the pool (or away with a gone scene).
  webrtc::RTCNV12Buffer* pixels = entry.buffer.get();
  std::weak_ptr<NV12Pool> pool = pool_;
  return std::shared_ptr<webrtc::RTCNV12Buffer>(pixels, [pool, entry = std::move(entry)](webrtc::RTCNV12Buffer*) mutable {
    if (auto alive = pool.lock()) alive->giveBack(std::move(entry));
  });
}

size_t SyntheticScene::pooledNV12Buffers() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->free.size();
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
