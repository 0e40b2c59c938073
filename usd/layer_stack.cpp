#include "usd/layer_stack.h"

#include <algorithm>
#include <utility>

#include "usd/errors.h"
#include "usd/layer_registry.h"

namespace usd {

namespace {

// OpenUSD's text form of an asset path in messages.
std::string at_quoted(std::string_view asset) { return "@" + std::string(asset) + "@"; }

// `chain` is the path of listing layers from the root down to `layer`.
void add_layer(std::vector<std::shared_ptr<Layer>>& layers, std::vector<const Layer*>& chain,
               const std::shared_ptr<Layer>& layer, std::vector<std::string>& warnings) {
  layers.push_back(layer);
  chain.push_back(layer.get());
  for (const std::string& asset : layer->sublayer_paths()) {
    std::string error;
    std::shared_ptr<Layer> sub = open_layer_for_composition(*layer, asset, error);
    if (!sub) {
      warnings.push_back(layer->identifier() + ": sublayer " + at_quoted(asset) + " skipped: " + error);
      continue;
    }
    if (std::find(chain.begin(), chain.end(), sub.get()) != chain.end()) {
      warnings.push_back(layer->identifier() + ": sublayer " + at_quoted(asset) +
                         " skipped: it lists itself through its sublayers (cycle)");
      continue;
    }
    // A layer reached a second time (two layers share a sublayer) sits
    // weaker than its first place and so can add no opinion: keep it once.
    if (std::find(layers.begin(), layers.end(), sub) != layers.end()) continue;
    add_layer(layers, chain, sub, warnings);
  }
  chain.pop_back();
}

}  // namespace

std::shared_ptr<Layer> open_layer_for_composition(const Layer& anchor, std::string_view asset, std::string& error) {
  if (asset.empty()) {
    error = "empty asset path";
    return nullptr;
  }
  const std::string path = anchor_asset_path(anchor, asset);
  try {
    std::shared_ptr<Layer> layer = find_or_open_layer(path);
    if (!layer) error = "file not found: " + path;
    return layer;
  } catch (const UsdError& e) {
    error = e.what();
  } catch (const base::Error& e) {
    error = e.what();
  }
  return nullptr;
}

std::shared_ptr<const LayerStack> LayerStack::build(std::shared_ptr<Layer> root, std::vector<std::string>& warnings) {
  std::shared_ptr<LayerStack> stack(new LayerStack());
  std::vector<const Layer*> chain;
  add_layer(stack->layers_, chain, root, warnings);
  return stack;
}

bool LayerStack::contains(const Layer* layer) const {
  return std::any_of(layers_.begin(), layers_.end(), [&](const auto& l) { return l.get() == layer; });
}

}  // namespace usd
