#include "usd/gf_math.h"

#include <cmath>

namespace usd::gf {

namespace {

// Row-major element access: the rows are what USDA writes as ((r0), (r1), ...).
double at(const Matrix4d& m, int row, int col) { return m.m[static_cast<std::size_t>(row * 4 + col)]; }
double& at(Matrix4d& m, int row, int col) { return m.m[static_cast<std::size_t>(row * 4 + col)]; }

}  // namespace

Vec3d add(const Vec3d& a, const Vec3d& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3d subtract(const Vec3d& a, const Vec3d& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3d scale(const Vec3d& v, double s) { return {v[0] * s, v[1] * s, v[2] * s}; }
Vec3d negate(const Vec3d& v) { return {-v[0], -v[1], -v[2]}; }
double dot(const Vec3d& a, const Vec3d& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Vec3d cross(const Vec3d& a, const Vec3d& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

double length(const Vec3d& v) { return std::sqrt(dot(v, v)); }

Vec3d normalized(const Vec3d& v, double eps) {
  const double len = length(v);
  // Gf multiplies by the reciprocal rather than dividing; the last bits of
  // the result depend on it.
  return scale(v, 1.0 / (len > eps ? len : eps));
}

Matrix4d identity() {
  Matrix4d m;
  for (int i = 0; i < 4; ++i) at(m, i, i) = 1.0;
  return m;
}

Matrix4d translation(const Vec3d& t) {
  Matrix4d m = identity();
  for (int c = 0; c < 3; ++c) at(m, 3, c) = t[static_cast<std::size_t>(c)];
  return m;
}

Matrix4d multiply(const Matrix4d& a, const Matrix4d& b) {
  Matrix4d out;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      at(out, r, c) = at(a, r, 0) * at(b, 0, c) + at(a, r, 1) * at(b, 1, c) + at(a, r, 2) * at(b, 2, c) +
                      at(a, r, 3) * at(b, 3, c);
    }
  }
  return out;
}

Vec3d transform_point(const Vec3d& p, const Matrix4d& m) {
  Vec3d out;
  for (int c = 0; c < 3; ++c) {
    out[static_cast<std::size_t>(c)] = p[0] * at(m, 0, c) + p[1] * at(m, 1, c) + p[2] * at(m, 2, c) + at(m, 3, c);
  }
  const double w = p[0] * at(m, 0, 3) + p[1] * at(m, 1, 3) + p[2] * at(m, 2, 3) + at(m, 3, 3);
  return w == 1.0 ? out : scale(out, 1.0 / w);
}

Vec3d transform_direction(const Vec3d& v, const Matrix4d& m) {
  Vec3d out;
  for (int c = 0; c < 3; ++c) {
    out[static_cast<std::size_t>(c)] = v[0] * at(m, 0, c) + v[1] * at(m, 1, c) + v[2] * at(m, 2, c);
  }
  return out;
}

Matrix4d look_at(const Vec3d& eye, const Vec3d& center, const Vec3d& up) {
  const Vec3d view = normalized(subtract(center, eye));
  const Vec3d right = normalized(cross(view, up));
  const Vec3d real_up = cross(right, view);
  Matrix4d m;
  for (int r = 0; r < 3; ++r) {
    const auto i = static_cast<std::size_t>(r);
    at(m, r, 0) = right[i];
    at(m, r, 1) = real_up[i];
    at(m, r, 2) = -view[i];
    at(m, r, 3) = 0.0;
  }
  // Written out term by term (not dot()) in Gf's order of operations.
  at(m, 3, 0) = -(right[0] * eye[0] + right[1] * eye[1] + right[2] * eye[2]);
  at(m, 3, 1) = -(real_up[0] * eye[0] + real_up[1] * eye[1] + real_up[2] * eye[2]);
  at(m, 3, 2) = view[0] * eye[0] + view[1] * eye[1] + view[2] * eye[2];
  at(m, 3, 3) = 1.0;
  return m;
}

namespace {

// The 3x3 cofactors of a 4x4 matrix, built from the 2x2 determinants of its
// first two and last two columns (Gf's expansion; the order of the terms
// fixes the last bits of the result).
struct Cofactors {
  double z[4][4];
  double det;
};

Cofactors cofactors(const Matrix4d& m) {
  const double x00 = at(m, 0, 0), x01 = at(m, 0, 1), x02 = at(m, 0, 2), x03 = at(m, 0, 3);
  const double x10 = at(m, 1, 0), x11 = at(m, 1, 1), x12 = at(m, 1, 2), x13 = at(m, 1, 3);
  const double x20 = at(m, 2, 0), x21 = at(m, 2, 1), x22 = at(m, 2, 2), x23 = at(m, 2, 3);
  const double x30 = at(m, 3, 0), x31 = at(m, 3, 1), x32 = at(m, 3, 2), x33 = at(m, 3, 3);
  Cofactors c{};
  auto& z = c.z;

  // 2x2 determinants of the first two columns, then the cofactors of the last two.
  double y01 = x00 * x11 - x10 * x01;
  double y02 = x00 * x21 - x20 * x01;
  double y03 = x00 * x31 - x30 * x01;
  double y12 = x10 * x21 - x20 * x11;
  double y13 = x10 * x31 - x30 * x11;
  double y23 = x20 * x31 - x30 * x21;
  z[3][3] = x02 * y12 - x12 * y02 + x22 * y01;
  z[2][3] = x12 * y03 - x32 * y01 - x02 * y13;
  z[1][3] = x02 * y23 - x22 * y03 + x32 * y02;
  z[0][3] = x22 * y13 - x32 * y12 - x12 * y23;
  z[3][2] = x13 * y02 - x23 * y01 - x03 * y12;
  z[2][2] = x03 * y13 - x13 * y03 + x33 * y01;
  z[1][2] = x23 * y03 - x33 * y02 - x03 * y23;
  z[0][2] = x13 * y23 - x23 * y13 + x33 * y12;

  // 2x2 determinants of the last two columns, then the cofactors of the first two.
  y01 = x02 * x13 - x12 * x03;
  y02 = x02 * x23 - x22 * x03;
  y03 = x02 * x33 - x32 * x03;
  y12 = x12 * x23 - x22 * x13;
  y13 = x12 * x33 - x32 * x13;
  y23 = x22 * x33 - x32 * x23;
  z[3][0] = x11 * y02 - x21 * y01 - x01 * y12;
  z[2][0] = x01 * y13 - x11 * y03 + x31 * y01;
  z[1][0] = x21 * y03 - x31 * y02 - x01 * y23;
  z[0][0] = x11 * y23 - x21 * y13 + x31 * y12;
  z[3][1] = x00 * y12 - x10 * y02 + x20 * y01;
  z[2][1] = x10 * y03 - x30 * y01 - x00 * y13;
  z[1][1] = x00 * y23 - x20 * y03 + x30 * y02;
  z[0][1] = x20 * y13 - x30 * y12 - x10 * y23;

  c.det = x30 * z[3][0] + x20 * z[2][0] + x10 * z[1][0] + x00 * z[0][0];
  return c;
}

}  // namespace

double determinant(const Matrix4d& m) { return cofactors(m).det; }

std::optional<Matrix4d> inverse(const Matrix4d& m) {
  const Cofactors c = cofactors(m);
  if (!(std::abs(c.det) > 0.0)) return std::nullopt;
  const double rcp = 1.0 / c.det;
  Matrix4d out;
  // The inverse is the transposed cofactor matrix over the determinant.
  for (int r = 0; r < 4; ++r) {
    for (int col = 0; col < 4; ++col) at(out, r, col) = c.z[col][r] * rcp;
  }
  return out;
}

Quatd quat(double real, const Vec3d& imaginary) { return Quatd{{real, imaginary[0], imaginary[1], imaginary[2]}}; }
double real(const Quatd& q) { return q.v[0]; }
Vec3d imaginary(const Quatd& q) { return {q.v[1], q.v[2], q.v[3]}; }

}  // namespace usd::gf
