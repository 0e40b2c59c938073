// Gf-style arithmetic: vectors, the look-at matrix and the general inverse,
// checked against matrices worked out by hand.
#include "usd/gf_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace usd::gf {
namespace {

void expect_near(const Matrix4d& got, const Matrix4d& want, double tol = 1e-12) {
  for (std::size_t i = 0; i < 16; ++i) {
    SCOPED_TRACE("element " + std::to_string(i / 4) + "," + std::to_string(i % 4));
    EXPECT_NEAR(got.m[i], want.m[i], tol);
  }
}

void expect_near(const Vec3d& got, const Vec3d& want, double tol = 1e-12) {
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << "component " << i;
}

TEST(GfVec3d, Operations) {
  const Vec3d a{1, 2, 3}, b{-4, 0.5, 2};
  EXPECT_EQ(add(a, b), (Vec3d{-3, 2.5, 5}));
  EXPECT_EQ(subtract(a, b), (Vec3d{5, 1.5, 1}));
  EXPECT_EQ(scale(a, -2), (Vec3d{-2, -4, -6}));
  EXPECT_EQ(negate(b), (Vec3d{4, -0.5, -2}));
  EXPECT_EQ(dot(a, b), 3.0);
  EXPECT_EQ(cross(Vec3d{1, 0, 0}, Vec3d{0, 1, 0}), (Vec3d{0, 0, 1}));
  EXPECT_EQ(cross(a, b), (Vec3d{2.5, -14, 8.5}));
  EXPECT_EQ(length(Vec3d{3, 4, 12}), 13.0);
  expect_near(normalized(Vec3d{3, 4, 12}), Vec3d{3.0 / 13, 4.0 / 13, 12.0 / 13});
  // Too short to normalise: divided by the threshold, so zero stays zero.
  EXPECT_EQ(normalized(Vec3d{0, 0, 0}), (Vec3d{0, 0, 0}));
  expect_near(normalized(Vec3d{1e-12, 0, 0}), Vec3d{0.01, 0, 0});
}

TEST(GfMatrix4d, LookAtFromBehindAndAbove) {
  // Eye 15 m behind and 5 m above, looking at (0, 0, 1) with +Z up:
  // view = (15, 0, -4)/sqrt(241), right = (0, -1, 0), real up = (4, 0, 15)/sqrt(241).
  const double s = std::sqrt(241.0);
  const Matrix4d view = look_at({-15, 0, 5}, {0, 0, 1}, {0, 0, 1});
  const Matrix4d want_view{{0, 4 / s, -15 / s, 0,  //
                            -1, 0, 0, 0,           //
                            0, 15 / s, 4 / s, 0,   //
                            0, -15 / s, -245 / s, 1}};
  expect_near(view, want_view);

  // Its inverse places the camera: rows are the camera's axes in the world,
  // the last row is the eye.
  const std::optional<Matrix4d> camera = inverse(view);
  ASSERT_TRUE(camera.has_value());
  const Matrix4d want_camera{{0, -1, 0, 0,           //
                              4 / s, 0, 15 / s, 0,   //
                              -15 / s, 0, 4 / s, 0,  //
                              -15, 0, 5, 1}};
  expect_near(*camera, want_camera);
  expect_near(transform_point({0, 0, 0}, *camera), Vec3d{-15, 0, 5});
  // The camera looks along its -Z.
  expect_near(transform_direction({0, 0, -1}, *camera), Vec3d{15 / s, 0, -4 / s});
}

TEST(GfMatrix4d, LookAtAlongUpIsSingular) {
  // Straight down onto the target: view is parallel to up, right is zero.
  const Matrix4d view = look_at({0, 0, 5}, {0, 0, 1}, {0, 0, 1});
  for (double v : view.m) EXPECT_TRUE(std::isfinite(v));
  EXPECT_EQ(determinant(view), 0.0);
  EXPECT_FALSE(inverse(view).has_value());
}

TEST(GfMatrix4d, InverseOfGeneralMatrices) {
  // Scale (2, 4, 0.5) then translate (1, 2, 3): the inverse undoes both.
  const Matrix4d scale_move{{2, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0.5, 0, 1, 2, 3, 1}};
  expect_near(*inverse(scale_move), Matrix4d{{0.5, 0, 0, 0, 0, 0.25, 0, 0, 0, 0, 2, 0, -0.5, -0.5, -6, 1}});
  EXPECT_EQ(determinant(scale_move), 4.0);

  // A full matrix (projective column included), inverse worked out by hand:
  // det = 2.
  const Matrix4d full{{1, 2, 0, 0,  //
                       0, 1, 0, 1,  //
                       0, 0, 1, 0,  //
                       1, 0, 0, 0}};
  EXPECT_EQ(determinant(full), 2.0);
  const Matrix4d want{{0, 0, 0, 1,         //
                       0.5, 0, 0, -0.5,    //
                       0, 0, 1, 0,         //
                       -0.5, 1, 0, 0.5}};
  expect_near(*inverse(full), want);
  expect_near(multiply(full, *inverse(full)), identity());

  EXPECT_FALSE(inverse(Matrix4d{}).has_value());
  expect_near(multiply(translation({1, 2, 3}), translation({-1, -2, -3})), identity());
}

TEST(GfQuatd, RealAndImaginaryParts) {
  const Quatd q = quat(0.5, {1, 2, 3});
  EXPECT_EQ(q.v, (std::array<double, 4>{0.5, 1, 2, 3}));  // USDA order: real first
  EXPECT_EQ(real(q), 0.5);
  EXPECT_EQ(imaginary(q), (Vec3d{1, 2, 3}));
}

}  // namespace
}  // namespace usd::gf
