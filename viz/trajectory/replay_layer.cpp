#include "viz/trajectory/detail/replay_layer.h"

#include "usd/errors.h"
#include "usd/layer_registry.h"
#include "viz/trajectory/trajectory.h"

namespace viz::trajectory::detail {

namespace fs = std::filesystem;

fs::path resolved_path(const fs::path& usda_path) { return fs::weakly_canonical(fs::absolute(usda_path)); }

std::shared_ptr<usd::Stage> open_product_stage(const fs::path& root) {
  try {
    return usd::Stage::open(root);
  } catch (const usd::UsdError&) {
    return nullptr;
  }
}

base::Record skipped(const std::string& reason) {
  base::Record r;
  r["status"] = "skipped";
  r["reason"] = reason;
  return r;
}

std::optional<fs::path> find_replay_sublayer(const usd::Stage& stage) {
  const std::shared_ptr<usd::Layer> root = stage.root_layer();
  for (const std::string& entry : root->sublayer_paths()) {
    if (fs::path(entry).filename() != kChassisLayerName) continue;
    const fs::path path = usd::anchor_asset_path(*root, entry);
    if (!usd::find_or_open_layer(path)) return std::nullopt;
    return path;
  }
  return std::nullopt;
}

}  // namespace viz::trajectory::detail
