#include "usd/result_layer.h"

#include <string>

#include "base/path_parts.h"
#include "usd/layer.h"
#include "usd/layer_registry.h"
#include "usd/stage.h"

namespace usd {

std::shared_ptr<Layer> find_sublayer_by_stem(const Stage& stage, std::string_view text) {
  std::shared_ptr<Layer> root = stage.root_layer();
  for (const std::string& entry : root->sublayer_paths()) {
    const std::string absolute = anchor_asset_path(*root, entry);
    if (base::stem(absolute).find(text) == std::string::npos) continue;
    // The first match ends the walk, even when its file is missing.
    return find_or_open_layer(absolute);
  }
  return nullptr;
}

ResultLayer result_layer(const Stage& stage) {
  if (std::shared_ptr<Layer> proto = find_sublayer_by_stem(stage, "prototype")) return {proto, true};
  return {stage.root_layer(), false};
}

}  // namespace usd
