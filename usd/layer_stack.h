// The layer stack of a root layer: the root and its sublayers, depth-first,
// strongest first. It is what "local opinions" means in composition.
//
//   std::vector<std::string> warnings;
//   auto stack = usd::LayerStack::build(root, warnings);
//   for (const auto& layer : stack->layers()) { /* root, a, a's sublayers, b, ... */ }
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "usd/layer.h"

namespace usd {

// Root layer first, then each sublayer followed by its own sublayers
// (depth-first), in the order the layers list them. Holds the layers open.
// This is not a stage: it composes nothing but the list of layers.
class LayerStack {
 public:
  // The stack of `root` (not null). Sublayer asset paths are anchored to the
  // layer that lists them. A sublayer that does not exist, cannot be read
  // (malformed, binary) or is already in the stack (a cycle) is skipped, and
  // a warning naming the listing layer and the sublayer is appended to
  // `warnings`.
  [[nodiscard]] static std::shared_ptr<const LayerStack> build(std::shared_ptr<Layer> root,
                                                               std::vector<std::string>& warnings);

  [[nodiscard]] const std::shared_ptr<Layer>& root() const { return layers_.front(); }
  // Strongest first.
  [[nodiscard]] const std::vector<std::shared_ptr<Layer>>& layers() const { return layers_; }
  // True when `layer` is one of the stack's layers.
  [[nodiscard]] bool contains(const Layer* layer) const;

 private:
  LayerStack() = default;
  std::vector<std::shared_ptr<Layer>> layers_;
};

// Opens the layer that `asset`, written in `anchor`, names, for composition:
// nullptr (and `error` set to the reason) when the file is missing or cannot
// be read. Parse errors and binary files become the reason; they are not
// thrown, since a user's broken file must not stop a stage from opening.
[[nodiscard]] std::shared_ptr<Layer> open_layer_for_composition(const Layer& anchor, std::string_view asset,
                                                                std::string& error);

}  // namespace usd
