// Steps the replay wiring operations share: the root file's resolved path,
// opening the product's stage and its default prim with the skipped results
// when that fails, finding the attached replay sublayer, and editing it.
//
//   const detail::ProductScene scene = detail::open_replay_scene(usda_path);
//   if (scene.skipped) return *scene.skipped;
//   detail::edit_replay_sublayer(scene, [&](usd::Stage& sub) { ... });
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/record.h"
#include "usd/path.h"
#include "usd/stage.h"

namespace viz::trajectory::detail {

// `usda_path` made absolute with symbolic links resolved as far as they
// exist (Python's Path.resolve()).
[[nodiscard]] std::filesystem::path resolved_path(const std::filesystem::path& usda_path);

// {"status": "skipped", "reason": reason}.
[[nodiscard]] base::Record skipped(const std::string& reason);

// The reason camera and ground give when no replay sublayer is attached.
inline constexpr std::string_view kNotAttached = "chassis_geometry.usda not attached; call ensure_chassis_prim first";

// A product opened for the replay wiring. When `skipped` holds a result the
// operation returns it as it is, and the fields after `root` may be empty.
struct ProductScene {
  std::filesystem::path root;                 // the root file, resolved
  std::shared_ptr<usd::Stage> stage;          // its composed stage
  usd::Path default_prim;                     // the stage's default prim
  std::filesystem::path replay_sublayer;      // the attached sublayer (open_replay_scene)
  std::optional<base::Record> skipped;
};

// Resolves `usda_path` and opens its composed stage. Skipped with "cannot
// open <resolved path>" when the stage cannot be opened (missing, unreadable,
// malformed or binary root file: the usd::UsdError of opening) and with "no
// default prim" when it has no valid default prim.
[[nodiscard]] ProductScene open_product(const std::filesystem::path& usda_path);

// open_product, then the replay sublayer attached to the stage's root layer:
// the first entry of the root layer's own sublayer paths whose last component
// is exactly chassis_geometry.usda, anchored to the root layer. Skipped with
// kNotAttached when no entry matches or nothing exists there. Throws the
// registry's errors for a file that exists but cannot be read.
[[nodiscard]] ProductScene open_replay_scene(const std::filesystem::path& usda_path);

// A locked edit of the scene's replay sublayer: `change` runs on a stage over
// that layer alone, after the default prim has been defined there as an
// Xform; the layer is saved afterwards. When `change` throws, the file is
// left as it was and the error passes on.
void edit_replay_sublayer(const ProductScene& scene, const std::function<void(usd::Stage& sub)>& change);

}  // namespace viz::trajectory::detail
