// The layer stack of a root layer: the root and its sublayers, depth-first,
// strongest first. It is what "local opinions" means in composition.
//
//   std::vector<std::string> warnings;
//   auto stack = usd::LayerStack::build(root, warnings);
//   for (const auto& layer : stack->layers()) { /* root, a, a's sublayers, b, ... */ }
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "usd/layer.h"

namespace usd {

// Root layer first, then each sublayer followed by its own sublayers
// (depth-first), in the order the layers list them, each with the map from
// its time codes to the root layer's. Holds the layers open. This is not a
// stage: it composes nothing but the list of layers and their times.
class LayerStack {
 public:
  // The stack of `root` (not null). Sublayer asset paths are anchored to the
  // layer that lists them. A sublayer that does not exist, cannot be read
  // (malformed, binary) or is already in the stack (a cycle) is skipped, and
  // a warning naming the listing layer and the sublayer is appended to
  // `warnings`. A sublayer's time codes map into the listing layer's as
  // OpenUSD maps them: first scaled by the ratio of their time codes per
  // second (listing / sublayer, see time_codes_per_second), then by the
  // authored layer offset. An offset that is not finite or whose scale is
  // not positive is ignored with a warning, as OpenUSD ignores it. A layer
  // with `relocates` metadata adds a warning naming it: relocates are not
  // composed.
  [[nodiscard]] static std::shared_ptr<const LayerStack> build(std::shared_ptr<Layer> root,
                                                               std::vector<std::string>& warnings);

  [[nodiscard]] const std::shared_ptr<Layer>& root() const { return layers_.front(); }
  // Strongest first.
  [[nodiscard]] const std::vector<std::shared_ptr<Layer>>& layers() const { return layers_; }
  // For each of layers(), the map from its time codes to the root layer's
  // (identity for the root).
  [[nodiscard]] const std::vector<LayerOffset>& offsets() const { return offsets_; }
  // The map of `layer`; identity when it is not in the stack.
  [[nodiscard]] LayerOffset offset_of(const Layer* layer) const;
  // True when `layer` is one of the stack's layers.
  [[nodiscard]] bool contains(const Layer* layer) const;

 private:
  LayerStack() = default;
  std::vector<std::shared_ptr<Layer>> layers_;
  std::vector<LayerOffset> offsets_;
};

// The time codes per second of a layer, as composition scales by them:
// timeCodesPerSecond, else framesPerSecond, else 24.
[[nodiscard]] double time_codes_per_second(const Layer& layer);

// The map from the time codes of a layer brought in by a sublayer, reference
// or payload arc into those of the layer that authored the arc: the ratio
// `source_tcps / target_tcps` first (left out when either is not a positive
// finite number), then `authored`. nullopt when `authored` is not finite or
// its scale is not positive: OpenUSD ignores such an offset with an error.
[[nodiscard]] std::optional<LayerOffset> arc_time_offset(const LayerOffset& authored, double source_tcps,
                                                         double target_tcps);

// Opens the layer that `asset`, written in `anchor`, names, for composition:
// nullptr (and `error` set to the reason) when the file is missing, cannot
// be read or is not a regular file ("<path>: not a regular file": a FIFO,
// directory or device, found without opening it; a FIFO would block or never
// end). A layer already open is returned as it is. Whatever else stops the
// read (a parse error, a damaged crate file, a read error, a file too big
// for memory: "<path>: cannot read file: out of memory") becomes the reason
// and is not thrown, since a user's broken file must not stop a stage from
// opening.
[[nodiscard]] std::shared_ptr<Layer> open_layer_for_composition(const Layer& anchor, std::string_view asset,
                                                                std::string& error);

}  // namespace usd
