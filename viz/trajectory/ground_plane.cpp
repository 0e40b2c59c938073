// ensure_ground_plane: a flat chequered square of quads under the product in
// the replay sublayer.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/record.h"
#include "usd/geom.h"
#include "usd/stage.h"
#include "usd/value.h"
#include "viz/trajectory/detail/replay_layer.h"
#include "viz/trajectory/trajectory.h"

namespace viz::trajectory {

namespace fs = std::filesystem;

namespace {

// More cells per side than this make larger cells instead: at most 40,000
// quads whatever the size.
constexpr std::int64_t kMaxCellsPerSide = 200;
constexpr usd::Vec3f kLight{0.22F, 0.23F, 0.25F};
constexpr usd::Vec3f kDark{0.16F, 0.17F, 0.18F};

}  // namespace

GroundPlaneResult ensure_ground_plane(const fs::path& usda_path, const GroundPlaneOptions& options) {
  const double half_size = options.half_size;
  const double grid_spacing = options.grid_spacing;
  // A negative size gives a negative cell count: an empty mesh reported as
  // n * n > 0 cells. Zero stays with the division error below.
  if (half_size < 0 || grid_spacing < 0) throw base::ValueError("half_size and grid_spacing must be positive");

  const detail::ProductScene scene = detail::open_replay_scene(usda_path);
  if (scene.skipped) return *scene.skipped;
  const usd::Path ground_path = scene.default_prim.append_child("Ground");

  const double extent = half_size + half_size;
  std::string status;
  std::int64_t n = 0;
  // Errors inside the edit (the divisions) leave the file as it was.
  detail::edit_replay_sublayer(scene, [&](usd::Stage& sub) {
    status = sub.prim_at_path(ground_path) ? "updated" : "added";
    const usd::Prim mesh = sub.define_prim(ground_path, "Mesh");

    if (grid_spacing == 0) throw base::ZeroDivisionError("float division");
    n = base::float_to_int(extent / grid_spacing);
    if (kMaxCellsPerSide < n) n = kMaxCellsPerSide;
    if (n == 0) throw base::ZeroDivisionError("float division");

    // Computed in double in this order, then stored as float, so the square
    // ends exactly at +-half_size whatever the cell size.
    std::vector<double> coords;
    coords.reserve(static_cast<std::size_t>(n + 1));
    for (std::int64_t k = 0; k <= n; ++k) {
      coords.push_back(-half_size + (extent * static_cast<double>(k)) / static_cast<double>(n));
    }
    std::vector<usd::Vec3f> points;
    points.reserve(coords.size() * coords.size());
    for (double row : coords) {
      for (double col : coords) points.push_back({static_cast<float>(col), static_cast<float>(row), 0.0F});
    }

    const auto stride = static_cast<std::int32_t>(n + 1);
    const auto cells = static_cast<std::size_t>(n * n);
    std::vector<std::int32_t> counts(cells, 4);
    std::vector<std::int32_t> indices;
    indices.reserve(cells * 4);
    std::vector<usd::Vec3f> colours;
    colours.reserve(cells);
    for (std::int32_t iy = 0; iy < n; ++iy) {
      for (std::int32_t ix = 0; ix < n; ++ix) {
        const std::int32_t first = iy * stride + ix;
        // Counter-clockwise seen from +Z.
        indices.insert(indices.end(), {first, first + 1, first + stride + 1, first + stride});
        colours.push_back((ix + iy) % 2 == 0 ? kLight : kDark);
      }
    }

    usd::geom::points_attr(mesh).set(usd::Value::make(std::move(points)));
    usd::geom::face_vertex_counts_attr(mesh).set(usd::Value::make(std::move(counts)));
    usd::geom::face_vertex_indices_attr(mesh).set(usd::Value::make(std::move(indices)));
    usd::geom::create_display_color_primvar(mesh, "uniform").set(usd::Value::make(std::move(colours), "color3f[]"));
    usd::geom::subdivision_scheme_attr(mesh).set(usd::Value(usd::Token{"none"}));
    usd::geom::double_sided_attr(mesh).set(usd::Value(true));
  });

  GroundPlaneResult r;
  r["status"] = status;
  r["ground_path"] = ground_path.text();
  r["extent_m"] = extent;
  r["cells"] = n * n;
  return r;
}

}  // namespace viz::trajectory
