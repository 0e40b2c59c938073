// Vector, matrix and quaternion arithmetic on the value types of value.h
// (Vec3d, Matrix4d, Quatd), computed as OpenUSD's Gf library computes it, so
// that matrices authored here match what OpenUSD tools would author.
//
//   usd::Matrix4d view = usd::gf::look_at(eye, center, up);    // chassis -> camera
//   usd::Matrix4d camera = *usd::gf::inverse(view);            // camera -> chassis
//
// Conventions as in Gf: points are row vectors multiplied on the left
// (p' = p * M), so a matrix's translation sits in its last row (m[12..14]),
// and a * b applies a first, then b.
#pragma once

#include <optional>

#include "usd/value.h"

namespace usd::gf {

// Below this length a vector counts as zero when it is normalised (Gf's
// GF_MIN_VECTOR_LENGTH).
inline constexpr double kMinVectorLength = 1e-10;

// ---- Vec3d ------------------------------------------------------------------

[[nodiscard]] Vec3d add(const Vec3d& a, const Vec3d& b);
[[nodiscard]] Vec3d subtract(const Vec3d& a, const Vec3d& b);
[[nodiscard]] Vec3d scale(const Vec3d& v, double s);
[[nodiscard]] Vec3d negate(const Vec3d& v);
[[nodiscard]] double dot(const Vec3d& a, const Vec3d& b);
// a x b (right-handed).
[[nodiscard]] Vec3d cross(const Vec3d& a, const Vec3d& b);
[[nodiscard]] double length(const Vec3d& v);
// v divided by its length, computed as Gf does (times the reciprocal). A
// vector not longer than `eps` is divided by `eps` instead, so the zero
// vector stays zero and no NaN appears.
[[nodiscard]] Vec3d normalized(const Vec3d& v, double eps = kMinVectorLength);

// ---- Matrix4d ---------------------------------------------------------------

[[nodiscard]] Matrix4d identity();
// The translation by `t` (identity with `t` in the last row).
[[nodiscard]] Matrix4d translation(const Vec3d& t);
// a * b: row vectors transformed by a, then by b.
[[nodiscard]] Matrix4d multiply(const Matrix4d& a, const Matrix4d& b);
// The point p * m, divided by the resulting w when w is not 1.
[[nodiscard]] Vec3d transform_point(const Vec3d& p, const Matrix4d& m);
// The direction v * m (rotation and scale only; the translation row is ignored).
[[nodiscard]] Vec3d transform_direction(const Vec3d& v, const Matrix4d& m);

// The viewing matrix of Gf's SetLookAt: maps world coordinates into those of
// a camera at `eye` looking at `center` along its -Z axis with +Y towards
// `up`. view = normalized(center - eye), right = normalized(view x up),
// real up = right x view; the columns hold right, real up and -view, the
// last row the eye moved to the origin.
// Degenerate input is not treated, as in Gf: when `up` is parallel to the
// view direction (or eye == center) right is the zero vector and the matrix
// is singular.
[[nodiscard]] Matrix4d look_at(const Vec3d& eye, const Vec3d& center, const Vec3d& up);

// The determinant, expanded as inverse() expands it.
[[nodiscard]] double determinant(const Matrix4d& m);
// The inverse of a general 4x4 matrix (cofactors over 2x2 sub-determinants,
// Gf's GetInverse); nullopt when the determinant is exactly zero (Gf would
// return a matrix scaled by FLT_MAX).
[[nodiscard]] std::optional<Matrix4d> inverse(const Matrix4d& m);

// ---- Quatd ------------------------------------------------------------------

// The quaternion real + imaginary (i, j, k), stored in USDA order (real first).
[[nodiscard]] Quatd quat(double real, const Vec3d& imaginary);
[[nodiscard]] double real(const Quatd& q);
[[nodiscard]] Vec3d imaginary(const Quatd& q);

}  // namespace usd::gf
