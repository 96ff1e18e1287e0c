#pragma once
// A layer's 4x4 transform (row-vector convention: p' = p * M). The view layer draws in two
// dimensions: it uses the affine part (m11, m12, m21, m22, m41, m42) and ignores depth.

#include <cmath>

#include "platform/uikit/CGAffineTransform.h"

namespace platform::uikit {

struct CATransform3D {
    CGFloat m11 = 1, m12 = 0, m13 = 0, m14 = 0;
    CGFloat m21 = 0, m22 = 1, m23 = 0, m24 = 0;
    CGFloat m31 = 0, m32 = 0, m33 = 1, m34 = 0;
    CGFloat m41 = 0, m42 = 0, m43 = 0, m44 = 1;

    bool operator==(const CATransform3D&) const = default;

    CGAffineTransform affine() const { return {m11, m12, m21, m22, m41, m42}; }
};

inline const CATransform3D CATransform3DIdentity{};

inline CATransform3D CATransform3DMakeScale(CGFloat sx, CGFloat sy, CGFloat sz) {
    CATransform3D t;
    t.m11 = sx;
    t.m22 = sy;
    t.m33 = sz;
    return t;
}

inline CATransform3D CATransform3DMakeTranslation(CGFloat tx, CGFloat ty, CGFloat tz) {
    CATransform3D t;
    t.m41 = tx;
    t.m42 = ty;
    t.m43 = tz;
    return t;
}

// Rotation by `angle` radians about the axis (x, y, z); only the z axis matters to drawing.
inline CATransform3D CATransform3DMakeRotation(CGFloat angle, CGFloat x, CGFloat y, CGFloat z) {
    CATransform3D t;
    CGFloat len = std::sqrt(x * x + y * y + z * z);
    if (len == 0) return t;
    x /= len, y /= len, z /= len;
    CGFloat c = std::cos(angle), s = std::sin(angle), k = 1 - c;
    t.m11 = x * x * k + c, t.m12 = x * y * k + z * s, t.m13 = x * z * k - y * s;
    t.m21 = y * x * k - z * s, t.m22 = y * y * k + c, t.m23 = y * z * k + x * s;
    t.m31 = z * x * k + y * s, t.m32 = z * y * k - x * s, t.m33 = z * z * k + c;
    return t;
}

inline CATransform3D CATransform3DMakeAffineTransform(const CGAffineTransform& m) {
    CATransform3D t;
    t.m11 = m.a, t.m12 = m.b, t.m21 = m.c, t.m22 = m.d, t.m41 = m.tx, t.m42 = m.ty;
    return t;
}

inline bool CATransform3DIsIdentity(const CATransform3D& t) { return t == CATransform3DIdentity; }

}  // namespace platform::uikit
