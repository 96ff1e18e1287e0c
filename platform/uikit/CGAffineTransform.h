#pragma once
// A 2-D affine transform: x' = a*x + c*y + tx, y' = b*x + d*y + ty.

#include <cmath>

#include "platform/uikit/CGGeometry.h"

namespace platform::uikit {

struct CGAffineTransform {
    CGFloat a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

    bool operator==(const CGAffineTransform&) const = default;

    static constexpr CGAffineTransform identity() { return {}; }
    static CGAffineTransform makeScale(CGFloat sx, CGFloat sy) { return {sx, 0, 0, sy, 0, 0}; }
    static CGAffineTransform makeTranslation(CGFloat x, CGFloat y) { return {1, 0, 0, 1, x, y}; }
    // Counter-clockwise in a y-up system, clockwise on screen (y down), as on the platform.
    static CGAffineTransform makeRotation(CGFloat angle) {
        CGFloat cs = std::cos(angle), sn = std::sin(angle);
        return {cs, sn, -sn, cs, 0, 0};
    }

    bool isIdentity() const { return *this == identity(); }

    // This transform followed by `t`.
    CGAffineTransform concatenating(const CGAffineTransform& t) const {
        return {a * t.a + b * t.c,        a * t.b + b * t.d,        c * t.a + d * t.c,
                c * t.b + d * t.d,        tx * t.a + ty * t.c + t.tx, tx * t.b + ty * t.d + t.ty};
    }
    CGAffineTransform inverted() const {
        CGFloat det = a * d - b * c;
        if (det == 0) return *this;
        return {d / det, -b / det, -c / det, a / det, (c * ty - d * tx) / det, (b * tx - a * ty) / det};
    }
    CGPoint apply(CGPoint p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
};

}  // namespace platform::uikit
