// Replay scene wiring: prepares a product's USD twin for replay in a USD
// viewer and lists the trajectory files of its runs.
//
//   namespace tr = viz::trajectory;
//   tr::ensure_chassis_prim(root);        // chassis_geometry.usda: Chassis, Geometry -> body mesh, Wheels
//   tr::ensure_chase_camera(root);        // <dp>/Chassis/ChaseCamera, orbiting for 8 s
//   tr::ensure_ground_plane(root);        // <dp>/Ground, 1 km chequered square
//   for (const auto& info : tr::list_trajectory_layers(root)) { ... }
//
// The three ensure_* calls run in that order: camera and ground skip until
// the replay sublayer is attached, and every ensure_chassis_prim empties that
// layer, so camera and ground are added again after it. Every change to an
// existing layer file is a locked load-change-save (usd::edit_layer), so
// writers running at once lose nothing; a failed save throws, so no status
// ever reports a file that was not written.
#pragma once

#include <array>
#include <filesystem>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"

namespace viz::trajectory {

// The replay sublayer's file name, beside the product's root file.
inline constexpr std::string_view kChassisLayerName = "chassis_geometry.usda";

// The wheel names of a run's time series, in the order of run_archive's.
// Nothing in this module reads them.
inline constexpr std::array<std::string_view, 4> kWheelNames = {"wheel_front_left", "wheel_front_right",
                                                                "wheel_rear_left", "wheel_rear_right"};

// ---------------------------------------------------------------- chassis

// {"status", "reason", "chassis_path", "geometry_path", "usdc", "yaw_deg",
// "z_offset_m"}; which keys are present depends on the case (see
// ensure_chassis_prim).
using ChassisPrimResult = base::Record;

// Writes the replay sublayer chassis_geometry.usda beside the product's root
// file `usda_path` (made absolute, symbolic links resolved) and attaches it.
//
// The layer (emptied first when it exists) holds Xform definitions of the
// default prim <dp>, <dp>/Chassis, <dp>/Chassis/Geometry (with the
// translate operation xformOp:translate:bodyAlign = (dx, dy, dz) when any
// of them is more than 1e-9 from zero) and <dp>/Wheels, and a definition
// with no type of its own, <dp>/Chassis/Geometry/body, referencing the
// converted body mesh by its asset path alone, so that the composed prim is
// that file's default prim (a Mesh). The body mesh is <stem>.usdc beside the
// body STL. When nothing is there, or a regular file that does not read as a
// crate or text layer (empty, cut short), the platform converter makes it
// (mesh name: the stem when it is a prim name, else the stem with every
// character other than an ASCII letter, digit or "_" made "_" and "_" in
// front of a leading digit: "front-body shell" -> "front_body_shell",
// "3d-body" -> "_3d_body") after the line "Converting <stl name> -> <usdc
// name> ..." on `out`; something there that is not a regular file throws
// base::RuntimeError "<path>: not a regular file" (one that cannot be opened,
// "<path>: cannot read file: <reason>") before anything is written. The root layer gets "./chassis_geometry.usda" at the head of its
// sublayers unless it lists that exact text already; the sublayers' layer
// offsets stay.
//
// Results (status "created" when the layer file did not exist, else
// "rewritten"):
//   {"status": "created"|"rewritten", "reason": "wrote chassis_geometry.usda
//    with /Chassis/Geometry referencing <usdc name> (yaw=<yaw> deg,
//    z_offset=<z> m)", "chassis_path": "<dp>/Chassis", "geometry_path":
//    "<dp>/Chassis/Geometry", "usdc": <absolute path>, "yaw_deg", "z_offset_m"}
//   {"status": "skipped", "reason": "cannot open <root path>"} when the root
//    file is missing or cannot be read (usd::UsdError of opening it);
//   {"status": "skipped", "reason": "no default prim"};
//   {"status": "skipped", "reason": "no STLs resolvable from USD geometry
//    attributes", "chassis_path": null, "geometry_path": null, "usdc": null,
//    "yaw_deg"};
//   {"status": "skipped", "reason": "cannot create sublayer <path>", same
//    keys} when the new layer file cannot be made.
// Nothing is written in the skipped cases (a mesh converted before the last
// one stays). Errors of the alignment readers, of the converter (the import
// error of an unset converter among them) and of the USD library pass
// unchanged; reading and converting come before any layer is touched.
[[nodiscard]] ChassisPrimResult ensure_chassis_prim(const std::filesystem::path& usda_path,
                                                    std::ostream& out = std::cout);

// ---------------------------------------------------------------- camera

struct ChaseCameraOptions {
  // Camera position relative to the chassis origin before the yaw turn, m.
  std::array<double, 3> offset{-15.0, 0.0, 5.0};
  double focal_length = 24.0;  // mm
  // Seconds per circle; no value, zero or negative: a fixed camera.
  std::optional<double> orbit_period_s = 20.0;
  double duration_s = 8.0;  // seconds of orbit sampled
  // Frames per second of the replay timeline: any number (an int, a float
  // truncated toward zero, a bool); anything else is a base::TypeError
  // "fps must be an int, not '<kind>'" before anything is opened.
  base::Record fps = 100;
};

// {"status": "added"|"updated", "camera_path", "offset", "focal_length_mm",
// "orbit_period_s", "samples"} or {"status": "skipped", "reason"}.
using ChaseCameraResult = base::Record;

// Puts the Camera prim <dp>/Chassis/ChaseCamera into the attached replay
// sublayer (the first entry of the root layer's own sublayers whose file name
// is chassis_geometry.usda). Its one transform operation (xformOp:transform,
// old values and samples cleared first) holds the camera-to-chassis matrix
// of a camera at the offset turned by the product's yaw
// (ovimel:geometry:chassis_yaw_deg), looking at (0, 0, 1) with +Z up: one
// default value for a fixed camera, else one sample per frame at time code
// t * fps for t = i / fps, i = 0 ... trunc(duration_s * fps), circling
// counter-clockwise (seen from above) at constant radius and height. Focal
// length and clipping range (0.1, 10000) are set; the root file is never
// written. "status" is "updated" when the sublayer held the camera already.
//
// When the offset has no horizontal part the eye lies straight above (or
// below) the target, where the look-at is undefined: the camera then looks
// straight down (or up) with the chassis's +X at the top of the image, so
// the matrix stays finite.
//
// Skipped: "cannot open <root path>", "no default prim",
// "chassis_geometry.usda not attached; call ensure_chassis_prim first".
// Throws base::ZeroDivisionError "float division" for fps 0 on the orbit
// path, and the errors of base::float_to_int for a sample count that is not
// finite; the layer file is left as it was. Errors of the USD library pass.
[[nodiscard]] ChaseCameraResult ensure_chase_camera(const std::filesystem::path& usda_path,
                                                    const ChaseCameraOptions& options = {});

// ---------------------------------------------------------------- ground

struct GroundPlaneOptions {
  double half_size = 500.0;    // the square reaches from -half_size to +half_size in x and y, m
  double grid_spacing = 10.0;  // wanted cell edge, m (the real edge is never smaller)
};

// {"status": "added"|"updated", "ground_path", "extent_m", "cells"} or
// {"status": "skipped", "reason"}.
using GroundPlaneResult = base::Record;

// Puts the Mesh prim <dp>/Ground into the attached replay sublayer: n x n
// quads at z = 0 (n = min(trunc(2 * half_size / grid_spacing), 200)), points
// row by row with x fastest, indices counter-clockwise seen from +Z, a
// uniform display colour alternating light (0.22, 0.23, 0.25) and dark
// (0.16, 0.17, 0.18) with the light quad at (-half_size, -half_size),
// subdivision scheme "none", double-sided. The root file is never written.
//
// Throws base::ValueError "half_size and grid_spacing must be positive" for
// a negative value, before anything is opened; base::ZeroDivisionError
// "float division" for a zero grid_spacing or n = 0 (grid_spacing more than
// twice half_size, or half_size 0), and the errors of base::float_to_int for
// a quotient that is not finite; the layer file is then left as it was.
// Skipped reasons as for ensure_chase_camera. Errors of the USD library pass.
[[nodiscard]] GroundPlaneResult ensure_ground_plane(const std::filesystem::path& usda_path,
                                                    const GroundPlaneOptions& options = {});

// ---------------------------------------------------------------- listing

// {"solver": <solver folder name>, "timestamp": <run folder name>, "path":
// <trajectory.usda path>, "run_dir": <run folder path>}; absolute paths.
using TrajectoryLayerInfo = base::Record;

// Every simulation_runs/<solver>/<run>/trajectory.usda beside the root file
// (made absolute, symbolic links resolved): solver folders in ascending
// code-point order of their names (plain files and "workflows" skipped),
// each one's runs in the same order (oldest first for compact stamps).
// Empty when simulation_runs is not a folder. Errors of the file system
// while listing pass as std::filesystem::filesystem_error.
[[nodiscard]] std::vector<TrajectoryLayerInfo> list_trajectory_layers(const std::filesystem::path& usda_path);

// Trajectory persistence is switched off: once its arguments have their
// kinds this always throws base::RuntimeError "trajectory persistence
// disabled — needs refactor over MCP", and reads, writes and logs nothing.
// Throws base::TypeError "time_series must be a dict, not '<kind>'" and
// "fps must be an int, not '<kind>'" for arguments of another kind. (Not the
// platform's trajectory writer of the same name.)
[[noreturn]] void write_trajectory_layer(const std::filesystem::path& usda_path, const base::Record& time_series,
                                         const std::string& manoeuvre,
                                         const std::optional<std::filesystem::path>& run_dir_path = std::nullopt,
                                         const base::Record& fps = 100);

}  // namespace viz::trajectory
