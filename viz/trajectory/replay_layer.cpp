#include "viz/trajectory/detail/replay_layer.h"

#include "usd/errors.h"
#include "usd/layer_edit.h"
#include "usd/layer_registry.h"
#include "viz/trajectory/trajectory.h"

namespace viz::trajectory::detail {

namespace fs = std::filesystem;

namespace {

// The attached replay sublayer of `stage`, or no value.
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

}  // namespace

fs::path resolved_path(const fs::path& usda_path) { return fs::weakly_canonical(fs::absolute(usda_path)); }

base::Record skipped(const std::string& reason) {
  base::Record r;
  r["status"] = "skipped";
  r["reason"] = reason;
  return r;
}

ProductScene open_product(const fs::path& usda_path) {
  ProductScene scene;
  scene.root = resolved_path(usda_path);
  try {
    scene.stage = usd::Stage::open(scene.root);
  } catch (const usd::UsdError&) {
    scene.skipped = skipped("cannot open " + scene.root.string());
    return scene;
  }
  const usd::Prim default_prim = scene.stage->default_prim();
  if (!default_prim) {
    scene.skipped = skipped("no default prim");
    return scene;
  }
  scene.default_prim = default_prim.path();
  return scene;
}

ProductScene open_replay_scene(const fs::path& usda_path) {
  ProductScene scene = open_product(usda_path);
  if (scene.skipped) return scene;
  if (std::optional<fs::path> sublayer = find_replay_sublayer(*scene.stage)) {
    scene.replay_sublayer = std::move(*sublayer);
  } else {
    scene.skipped = skipped(std::string(kNotAttached));
  }
  return scene;
}

void edit_replay_sublayer(const ProductScene& scene, const std::function<void(usd::Stage& sub)>& change) {
  usd::edit_layer(scene.replay_sublayer, [&](usd::Layer& layer) {
    const std::shared_ptr<usd::Stage> sub = usd::Stage::open(layer.shared_from_this());
    sub->define_prim(scene.default_prim, "Xform");
    change(*sub);
  });
}

}  // namespace viz::trajectory::detail
