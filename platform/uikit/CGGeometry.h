/*
 * Value types for view geometry, passed by copy and compared field by field with no tolerance. A
 * rectangle keeps its origin and size exactly as given, so a width or height may be negative; the
 * min, max, width and height accessors normalise this on reading. Code that needs real edges must
 * go through them rather than through the raw fields.
 */
#pragma once
// Points, sizes and rectangles of the view layer, in points (64-bit floating point). The drawing
// layer maps one point to one pixel.

#include <algorithm>
#include <cmath>
#include <ostream>

namespace platform::uikit {

using CGFloat = double;

struct CGPoint {
    CGFloat x = 0;
    CGFloat y = 0;
    bool operator==(const CGPoint&) const = default;
    static constexpr CGPoint zero() { return {}; }
};

struct CGSize {
    CGFloat width = 0;
    CGFloat height = 0;
    bool operator==(const CGSize&) const = default;
    static constexpr CGSize zero() { return {}; }
};

struct CGRect {
    CGPoint origin;
    CGSize size;

    constexpr CGRect() = default;
    constexpr CGRect(CGPoint o, CGSize s) : origin(o), size(s) {}
    constexpr CGRect(CGFloat x, CGFloat y, CGFloat width, CGFloat height) : origin{x, y}, size{width, height} {}
    static constexpr CGRect zero() { return {}; }

    bool operator==(const CGRect&) const = default;

    // For origin 10 and width -4, minX is 6, maxX is 10 and width() is 4.
    CGFloat minX() const { return std::min(origin.x, origin.x + size.width); }
    CGFloat minY() const { return std::min(origin.y, origin.y + size.height); }
    CGFloat maxX() const { return std::max(origin.x, origin.x + size.width); }
    CGFloat maxY() const { return std::max(origin.y, origin.y + size.height); }
    // Needs no normalising: half a negative width already moves left, so origin 10 and width -4
    // give 8.
    CGFloat midX() const { return origin.x + size.width / 2; }
    CGFloat midY() const { return origin.y + size.height / 2; }
    CGFloat width() const { return std::abs(size.width); }
    CGFloat height() const { return std::abs(size.height); }
    // Tests for exactly zero, so a rectangle with a negative size is not empty.
    bool isEmpty() const { return size.width == 0 || size.height == 0; }

    // The overlap of two rectangles; an empty rectangle at the origin when they do not overlap.
    CGRect intersection(const CGRect& other) const {
        // (0, 0, 10, 10) with (6, 4, 10, 10) gives edges 6 to 10 and 4 to 10, so (6, 4, 4, 6).
        CGFloat x0 = std::max(minX(), other.minX()), y0 = std::max(minY(), other.minY());
        CGFloat x1 = std::min(maxX(), other.maxX()), y1 = std::min(maxY(), other.maxY());
        // Rectangles that only share an edge count as not overlapping.
        if (x1 <= x0 || y1 <= y0) return {};
        return {x0, y0, x1 - x0, y1 - y0};
    }
};

inline std::ostream& operator<<(std::ostream& os, const CGSize& s) {
    return os << "(" << s.width << ", " << s.height << ")";
}
inline std::ostream& operator<<(std::ostream& os, const CGPoint& p) {
    return os << "(" << p.x << ", " << p.y << ")";
}
inline std::ostream& operator<<(std::ostream& os, const CGRect& r) {
    return os << "(" << r.origin.x << ", " << r.origin.y << ", " << r.size.width << ", " << r.size.height << ")";
}

}  // namespace platform::uikit
