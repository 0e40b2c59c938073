// Quaternions of the replay wiring in USD's double-precision form. Nothing
// in the system calls them yet; trajectory tooling turns solver poses and
// the product's static yaw into USD orientations with them.
//
//   usd::Quatd q = detail::yaw_deg_to_quat(90.0);   // (0.7071..., (0, 0, 0.7071...))
#pragma once

#include "usd/value.h"

namespace viz::trajectory::detail {

// Project Chrono's quaternion (real part first) as a usd::Quatd with real
// part `qw` and imaginary part (qx, qy, qz), passed through unchanged (not
// normalised).
[[nodiscard]] usd::Quatd chrono_quat_to_gf(double qw, double qx, double qy, double qz);

// The rotation by `yaw_deg` about +Z: (cos h, (0, 0, sin h)) with h half the
// angle in radians.
[[nodiscard]] usd::Quatd yaw_deg_to_quat(double yaw_deg);

}  // namespace viz::trajectory::detail
