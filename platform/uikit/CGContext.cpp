/*
 * Draws filled rectangles, inner borders and images into a BGRA pixel buffer under a current
 * transform, clip and alpha. Shapes whose edges stay parallel to the pixel grid are prepared in a
 * scratch image by libyuv and composited by blendInto; other rotations and skews go through
 * drawImageWarped, which samples pixel by pixel. The clip is kept in device pixels, so later
 * transform changes do not move it. A per-thread stack at the end tells drawing code which context
 * is current.
 */
#include "platform/uikit/CGContext.h"

#include <libyuv/planar_functions.h>
#include <libyuv/rotate_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::uikit {

using platform::media::CVPixelBuffer;

namespace {

// Absorbs rounding in rotation matrices: the cosine of a quarter turn comes out near 6e-17 rather
// than 0, and must still count as axis-aligned.
constexpr double kEpsilon = 1e-9;

bool near0(double v) { return std::abs(v) < kEpsilon; }

// A scratch BGRA image with tightly packed rows.
struct Scratch {
    int width = 0, height = 0;
    std::vector<uint8_t> bytes;
    Scratch(int w, int h) : width(w), height(h), bytes(static_cast<size_t>(w) * h * 4) {}
    uint8_t* data() { return bytes.data(); }
    int stride() const { return width * 4; }
};

// Holds plain pointers without ownership, so a context must stay alive until it is popped. Each
// thread has a stack of its own.
thread_local std::vector<CGContext*> contextStack;

}  // namespace

CGContext::CGContext(std::shared_ptr<CVPixelBuffer> target) : target_(std::move(target)) {
    state_.clip = CGRect(0, 0, width(), height());
}

// Without a target the size is 0 by 0, which leaves blendInto an empty area, so it returns before
// touching the buffer.
int CGContext::width() const { return target_ ? target_->width() : 0; }
int CGContext::height() const { return target_ ? target_->height() : 0; }

void CGContext::saveGState() { stack_.push_back(state_); }

void CGContext::restoreGState() {
    if (stack_.empty()) return;
    state_ = stack_.back();
    stack_.pop_back();
}

// The new transform applies to points before the existing one. With a scale of 2 in place, adding
// a translation of (10, 0) sends (1, 0) to (11, 0) and then to (22, 0).
void CGContext::concatCTM(const CGAffineTransform& t) { state_.ctm = t.concatenating(state_.ctm); }

// Intersects the clip with the bounding box of the four transformed corners, so a 10 by 10
// rectangle turned 45 degrees clips to a box about 14.1 wide. The clip can only shrink here;
// restoreGState brings back a larger one.
void CGContext::clipToRect(CGRect rect) {
    const auto& m = state_.ctm;
    CGPoint p[4] = {m.apply(rect.origin), m.apply({rect.maxX(), rect.minY()}), m.apply({rect.minX(), rect.maxY()}),
                    m.apply({rect.maxX(), rect.maxY()})};
    double x0 = p[0].x, x1 = p[0].x, y0 = p[0].y, y1 = p[0].y;
    for (auto& q : p) x0 = std::min(x0, q.x), x1 = std::max(x1, q.x), y0 = std::min(y0, q.y), y1 = std::max(y1, q.y);
    state_.clip = state_.clip.intersection(CGRect(x0, y0, x1 - x0, y1 - y0));
}

// Gives false, with the outputs unset, unless the transform keeps edges horizontal and vertical.
// Edges are rounded rather than sizes, so neighbours meet without a gap: 0 to 10.4 and 10.4 to 20
// become pixels 0 to 10 and 10 to 20. Taking the minimum and maximum of opposite corners covers
// flips and quarter turns.
bool CGContext::deviceRect(CGRect rect, int& x, int& y, int& w, int& h) const {
    const auto& m = state_.ctm;
    if (!((near0(m.b) && near0(m.c)) || (near0(m.a) && near0(m.d)))) return false;
    CGPoint p0 = m.apply({rect.minX(), rect.minY()}), p1 = m.apply({rect.maxX(), rect.maxY()});
    x = static_cast<int>(std::lround(std::min(p0.x, p1.x)));
    y = static_cast<int>(std::lround(std::min(p0.y, p1.y)));
    w = static_cast<int>(std::lround(std::max(p0.x, p1.x))) - x;
    h = static_cast<int>(std::lround(std::max(p0.y, p1.y))) - y;
    return true;
}

// Expects premultiplied BGRA pixels, as ARGBBlend does.
void CGContext::blendInto(const uint8_t* src, int srcStride, int x, int y, int w, int h) {
    // Clip to the clip rectangle (whole pixels) and the target.
    const CGRect& c = state_.clip;
    int cx0 = std::max(0, static_cast<int>(std::lround(c.minX())));
    int cy0 = std::max(0, static_cast<int>(std::lround(c.minY())));
    int cx1 = std::min(width(), static_cast<int>(std::lround(c.maxX())));
    int cy1 = std::min(height(), static_cast<int>(std::lround(c.maxY())));
    int x0 = std::max(x, cx0), y0 = std::max(y, cy0), x1 = std::min(x + w, cx1), y1 = std::min(y + h, cy1);
    if (x1 <= x0 || y1 <= y0) return;
    // Skips the source pixels that were cut off at the left and top: an image placed at x = -3 and
    // clipped at 0 starts 3 pixels, or 12 bytes, into each row.
    const uint8_t* s = src + static_cast<ptrdiff_t>(y0 - y) * srcStride + (x0 - x) * 4;
    const int dstStride = static_cast<int>(target_->bytesPerRow());
    uint8_t* d = target_->baseAddress() + static_cast<ptrdiff_t>(y0) * dstStride + x0 * 4;
    libyuv::ARGBBlend(s, srcStride, d, dstStride, d, dstStride, x1 - x0, y1 - y0);
}

void CGContext::fill(CGRect rect, const UIColor& color) {
    int x, y, w, h;
    if (!deviceRect(rect, x, y, w, h)) {
        // A rotated fill: draw a one-pixel image of the colour over the rectangle.
        auto pixel = CVPixelBuffer::create(1, 1, platform::media::kCVPixelFormatType_32BGRA);
        // The context's alpha is left out of this pixel because drawImageWarped applies it; using
        // it here too would turn 0.5 into 0.25.
        libyuv::ARGBRect(pixel->baseAddress(), static_cast<int>(pixel->bytesPerRow()), 0, 0, 1, 1,
                         color.premultipliedBGRA());
        drawImageWarped(*pixel, rect);
        return;
    }
    if (w <= 0 || h <= 0) return;
    uint32_t value = color.premultipliedBGRA(state_.alpha);
    if ((value >> 24) == 0) return;
    Scratch tile(w, h);
    libyuv::ARGBRect(tile.data(), tile.stride(), 0, 0, w, h, value);
    blendInto(tile.data(), tile.stride(), x, y, w, h);
}

void CGContext::strokeInside(CGRect rect, CGFloat bw, const UIColor& color) {
    CGRect r(rect.minX(), rect.minY(), rect.width(), rect.height());
    // Capping at half the shorter side keeps opposite strips from overlapping: a width of 3 on a
    // 10 by 4 rectangle becomes 2. The side strips below leave out the corners, since covering
    // them twice would darken a translucent border.
    bw = std::min({bw, r.width() / 2, r.height() / 2});
    if (bw <= 0) return;
    fill(CGRect(r.minX(), r.minY(), r.width(), bw), color);
    fill(CGRect(r.minX(), r.maxY() - bw, r.width(), bw), color);
    fill(CGRect(r.minX(), r.minY() + bw, bw, r.height() - 2 * bw), color);
    fill(CGRect(r.maxX() - bw, r.minY() + bw, bw, r.height() - 2 * bw), color);
}

void CGContext::drawImage(const CVPixelBuffer& image, CGRect rect) {
    const int iw = image.width(), ih = image.height();
    if (iw <= 0 || ih <= 0 || rect.isEmpty() || state_.alpha <= 0) return;
    // Image pixels -> rectangle -> device.
    auto m = CGAffineTransform{rect.size.width / iw, 0, 0, rect.size.height / ih, rect.origin.x, rect.origin.y}
                 .concatenating(state_.ctm);
    const bool diagonal = near0(m.b) && near0(m.c);
    const bool swapped = near0(m.a) && near0(m.d);
    if (!diagonal && !swapped) {
        drawImageWarped(image, rect);
        return;
    }

    const uint8_t* src = image.baseAddress();
    int srcStride = static_cast<int>(image.bytesPerRow());
    int sw = iw, sh = ih;
    double a = m.a, d = m.d, tx = m.tx, ty = m.ty;
    std::optional<Scratch> rotated;
    if (swapped) {
        // Turn the image a quarter clockwise: pixel (u, v) moves to (ih - v, u); what is left is a
        // scale with signs.
        rotated.emplace(ih, iw);
        libyuv::ARGBRotate(src, srcStride, rotated->data(), rotated->stride(), iw, ih, libyuv::kRotate90);
        // Follows from putting u = y' and v = ih - x' into the old mapping. For a 4 by 2 image
        // under a = 0, b = 1, c = -1, d = 0 with no offset, this gives a = 1, d = 1, tx = -2, so
        // the turned 2 by 4 image covers x from -2 to 0 and y from 0 to 4.
        a = -m.c, d = m.b, tx = m.c * ih + m.tx, ty = m.ty;
        src = rotated->data(), srcStride = rotated->stride(), sw = ih, sh = iw;
    }

    // A negative scale extends back from the origin: a = -1, tx = 10 and sw = 10 cover 0 to 10.
    // The sign is then dealt with by mirroring the pixels.
    double x0 = std::min(tx, tx + a * sw), x1 = std::max(tx, tx + a * sw);
    double y0 = std::min(ty, ty + d * sh), y1 = std::max(ty, ty + d * sh);
    int dx = static_cast<int>(std::lround(x0)), dy = static_cast<int>(std::lround(y0));
    int dw = static_cast<int>(std::lround(x1)) - dx, dh = static_cast<int>(std::lround(y1)) - dy;
    if (dw <= 0 || dh <= 0) return;

    std::optional<Scratch> mirrored;
    if (a < 0) {
        mirrored.emplace(sw, sh);
        libyuv::ARGBMirror(src, srcStride, mirrored->data(), mirrored->stride(), sw, sh);
        src = mirrored->data(), srcStride = mirrored->stride();
    }
    // A negative source height makes libyuv read bottom-up: the vertical flip.
    const int signedHeight = d < 0 ? -sh : sh;
    Scratch placed(dw, dh);
    if (sw == dw && sh == dh) {
        libyuv::ARGBCopy(src, srcStride, placed.data(), placed.stride(), dw, signedHeight);
    } else {
        libyuv::ARGBScale(src, srcStride, sw, signedHeight, placed.data(), placed.stride(), dw, dh,
                          libyuv::kFilterBilinear);
    }
    if (state_.alpha < 1) {
        uint32_t v = static_cast<uint32_t>(std::clamp(state_.alpha, 0.0, 1.0) * 255 + 0.5);
        // The alpha is repeated in all four bytes because premultiplied colour must shrink along
        // with its alpha: 0.5 gives 128, or 0x80 for each channel.
        libyuv::ARGBShade(placed.data(), placed.stride(), placed.data(), placed.stride(), dw, dh, v * 0x01010101u);
    }
    blendInto(placed.data(), placed.stride(), dx, dy, dw, dh);
}

void CGContext::drawImageWarped(const CVPixelBuffer& image, CGRect rect) {
    // libyuv has no arbitrary affine warp: sample nearest neighbour and blend source over here.
    const int iw = image.width(), ih = image.height();
    auto m = CGAffineTransform{rect.size.width / iw, 0, 0, rect.size.height / ih, rect.origin.x, rect.origin.y}
                 .concatenating(state_.ctm);
    // Walks the destination and maps each pixel centre back into the image, so enlarging leaves no
    // holes between samples.
    auto inv = m.inverted();
    CGPoint p[4] = {m.apply({0, 0}), m.apply({double(iw), 0}), m.apply({0, double(ih)}), m.apply({double(iw), double(ih)})};
    double bx0 = p[0].x, bx1 = p[0].x, by0 = p[0].y, by1 = p[0].y;
    for (auto& q : p) bx0 = std::min(bx0, q.x), bx1 = std::max(bx1, q.x), by0 = std::min(by0, q.y), by1 = std::max(by1, q.y);
    CGRect box = CGRect(bx0, by0, bx1 - bx0, by1 - by0).intersection(state_.clip).intersection(CGRect(0, 0, width(), height()));
    if (box.isEmpty()) return;
    // A scale of 256 matches the shift by 8 below, so full alpha keeps 255 as 255; a scale of 255
    // would give 254.
    const uint32_t alpha = static_cast<uint32_t>(std::clamp(state_.alpha, 0.0, 1.0) * 256);
    const int dstStride = static_cast<int>(target_->bytesPerRow());
    for (int y = static_cast<int>(std::floor(box.minY())); y < static_cast<int>(std::ceil(box.maxY())); ++y) {
        uint8_t* row = target_->baseAddress() + static_cast<ptrdiff_t>(y) * dstStride;
        for (int x = static_cast<int>(std::floor(box.minX())); x < static_cast<int>(std::ceil(box.maxX())); ++x) {
            CGPoint s = inv.apply({x + 0.5, y + 0.5});
            int u = static_cast<int>(std::floor(s.x)), v = static_cast<int>(std::floor(s.y));
            if (u < 0 || v < 0 || u >= iw || v >= ih) continue;
            const uint8_t* sp = image.baseAddress() + static_cast<ptrdiff_t>(v) * image.bytesPerRow() + u * 4;
            uint8_t* dp = row + x * 4;
            uint32_t sa = (sp[3] * alpha) >> 8;
            for (int ch = 0; ch < 3; ++ch) {
                uint32_t sc = (sp[ch] * alpha) >> 8;
                // Source over destination with premultiplied colour: sc = 127 and sa = 127 over
                // 200 give 127 + 100 = 227. The cap matters only for source pixels whose colour
                // exceeds their alpha.
                dp[ch] = static_cast<uint8_t>(std::min<uint32_t>(255, sc + dp[ch] * (255 - sa) / 255));
            }
            // The target is treated as opaque, which matches the alpha that ARGBBlend writes on
            // the other path.
            dp[3] = 255;
        }
    }
}

void UIGraphicsPushContext(CGContext& context) { contextStack.push_back(&context); }

void UIGraphicsPopContext() {
    if (!contextStack.empty()) contextStack.pop_back();
}

// Null when nothing is pushed on the calling thread, even if another thread has a current context.
CGContext* UIGraphicsGetCurrentContext() { return contextStack.empty() ? nullptr : contextStack.back(); }

}  // namespace platform::uikit
