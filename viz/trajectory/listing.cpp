// The listing of a product's trajectory files, the switched-off trajectory
// writer and the quaternion helpers.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/record.h"
#include "usd/gf_math.h"
#include "viz/trajectory/detail/quaternion.h"
#include "viz/trajectory/detail/replay_layer.h"
#include "viz/trajectory/trajectory.h"

namespace viz::trajectory {

namespace fs = std::filesystem;

namespace {

// The entries of `dir` in ascending code-point order of their names (the
// byte order of UTF-8 names).
std::vector<fs::path> sorted_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return out;
}

}  // namespace

std::vector<TrajectoryLayerInfo> list_trajectory_layers(const fs::path& usda_path) {
  std::vector<TrajectoryLayerInfo> out;
  const fs::path runs_root = detail::resolved_path(usda_path).parent_path() / "simulation_runs";
  if (!fs::is_directory(runs_root)) return out;
  for (const fs::path& solver_dir : sorted_entries(runs_root)) {
    // Workflow runs are not solver runs; plain files are passed over.
    if (!fs::is_directory(solver_dir) || solver_dir.filename() == "workflows") continue;
    for (const fs::path& run_dir : sorted_entries(solver_dir)) {
      const fs::path candidate = run_dir / "trajectory.usda";
      if (!fs::exists(candidate)) continue;
      TrajectoryLayerInfo info;
      info["solver"] = solver_dir.filename().string();
      info["timestamp"] = run_dir.filename().string();
      info["path"] = candidate.string();
      info["run_dir"] = run_dir.string();
      out.push_back(std::move(info));
    }
  }
  return out;
}

void write_trajectory_layer(const fs::path& /*usda_path*/, const base::Record& time_series,
                            const std::string& /*manoeuvre*/, const std::optional<fs::path>& /*run_dir_path*/,
                            const base::Record& fps) {
  base::require_dict(time_series, "time_series");
  (void)base::int_argument(fps, "fps");
  throw base::RuntimeError("trajectory persistence disabled — needs refactor over MCP");
}

namespace detail {

usd::Quatd chrono_quat_to_gf(double qw, double qx, double qy, double qz) { return usd::gf::quat(qw, {qx, qy, qz}); }

usd::Quatd yaw_deg_to_quat(double yaw_deg) {
  const double h = yaw_deg * (std::numbers::pi / 180.0) * 0.5;  // math.radians, then halved
  return usd::gf::quat(std::cos(h), {0.0, 0.0, std::sin(h)});
}

}  // namespace detail

}  // namespace viz::trajectory
