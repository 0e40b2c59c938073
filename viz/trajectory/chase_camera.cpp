// ensure_chase_camera: a camera under the chassis that stays behind it or
// circles it, in the replay sublayer.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <string>

#include "base/errors.h"
#include "usd/geom.h"
#include "usd/gf_math.h"
#include "usd/stage.h"
#include "usd/value.h"
#include "viz/trajectory/detail/alignment.h"
#include "viz/trajectory/detail/replay_layer.h"
#include "viz/trajectory/trajectory.h"

namespace viz::trajectory {

namespace fs = std::filesystem;

namespace {

// The camera aims 1 m above the chassis origin, +Z up.
constexpr usd::Vec3d kTarget{0.0, 0.0, 1.0};
constexpr usd::Vec3d kUp{0.0, 0.0, 1.0};

// The camera-to-chassis matrix of a camera at `eye` looking at kTarget: the
// inverse of the look-at (viewing) matrix, since a USD camera looks along its
// local -Z with +Y up.
usd::Matrix4d lookat_matrix(const usd::Vec3d& eye) {
  usd::Vec3d center = kTarget;
  usd::Vec3d up = kUp;
  // Straight above or below the target the view runs along `up` and the
  // look-at has no sideways axis: take the chassis's +X as up instead, so the
  // camera looks straight down (or up) with the nose at the top of the image.
  // An eye on the target itself looks straight down.
  if (usd::gf::length(usd::gf::cross(usd::gf::normalized(usd::gf::subtract(center, eye)), up)) <=
      usd::gf::kMinVectorLength) {
    up = {1.0, 0.0, 0.0};
    if (eye == center) center = {eye[0], eye[1], eye[2] - 1.0};
  }
  if (std::optional<usd::Matrix4d> m = usd::gf::inverse(usd::gf::look_at(eye, center, up))) return *m;
  // Only non-finite input gets here; Gf answers a singular matrix with this.
  usd::Matrix4d m = usd::gf::identity();
  m.m[0] = m.m[5] = m.m[10] = FLT_MAX;
  return m;
}

}  // namespace

ChaseCameraResult ensure_chase_camera(const fs::path& usda_path, const ChaseCameraOptions& options) {
  const std::int64_t fps = base::int_argument(options.fps, "fps");
  const detail::ProductScene scene = detail::open_replay_scene(usda_path);
  if (scene.skipped) return *scene.skipped;
  const usd::Path chassis = scene.default_prim.append_child("Chassis");
  const usd::Path camera_path = chassis.append_child("ChaseCamera");

  // The yaw of the product, not of the replay sublayer.
  const double yaw_rad = detail::get_geometry_yaw_deg(*scene.stage) * std::numbers::pi / 180.0;
  const double cos_y = std::cos(yaw_rad);
  const double sin_y = std::sin(yaw_rad);
  const double off_x = options.offset[0];
  const double off_y = options.offset[1];
  const double off_z = options.offset[2];
  const double base_rx = off_x * cos_y - off_y * sin_y;
  const double base_ry = off_x * sin_y + off_y * cos_y;
  const double radius = std::hypot(base_rx, base_ry);
  const double start_angle = std::atan2(base_ry, base_rx);
  auto eye_at = [&](double angle) { return usd::Vec3d{radius * std::cos(angle), radius * std::sin(angle), off_z}; };

  const bool orbit = options.orbit_period_s.has_value() && *options.orbit_period_s > 0;
  std::string status;
  std::int64_t n_samples = 0;
  detail::edit_replay_sublayer(scene, [&](usd::Stage& sub) {
    sub.define_prim(chassis, "Xform");
    status = sub.prim_at_path(camera_path) ? "updated" : "added";
    const usd::Prim camera = sub.define_prim(camera_path, "Camera");

    // The old placement goes completely: values and samples of every
    // operation, then the order.
    for (const usd::Attribute& op : usd::geom::xform_ops(camera)) op.clear();
    usd::geom::clear_xform_op_order(camera);
    const usd::Attribute transform = usd::geom::add_transform_op(camera);

    if (!orbit) {
      transform.set(usd::Value::make(lookat_matrix(eye_at(start_angle))));
    } else {
      if (fps == 0) throw base::ZeroDivisionError("float division");
      const auto fps_real = static_cast<double>(fps);
      const double step_s = 1.0 / fps_real;
      n_samples = base::float_to_int(options.duration_s * fps_real) + 1;
      const double omega = 2.0 * std::numbers::pi / *options.orbit_period_s;
      for (std::int64_t i = 0; i < n_samples; ++i) {
        const double t_s = static_cast<double>(i) * step_s;
        const double angle = start_angle + omega * t_s;
        // Not rounded: at 100 fps sample 7 sits at 7.000000000000001.
        const double tc = t_s * fps_real;
        transform.set(usd::Value::make(lookat_matrix(eye_at(angle))), tc);
      }
    }
    usd::geom::focal_length_attr(camera).set(usd::Value(static_cast<float>(options.focal_length)));
    usd::geom::clipping_range_attr(camera).set(usd::Value::make(usd::Vec2f{0.1F, 10000.0F}));
  });

  ChaseCameraResult r;
  r["status"] = status;
  r["camera_path"] = camera_path.text();
  r["offset"] = base::Record::array({off_x, off_y, off_z});
  r["focal_length_mm"] = options.focal_length;
  r["orbit_period_s"] = options.orbit_period_s ? base::Record(*options.orbit_period_s) : base::Record(nullptr);
  r["samples"] = n_samples;
  return r;
}

}  // namespace viz::trajectory
