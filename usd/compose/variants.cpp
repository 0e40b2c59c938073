// Variant sets: a node's composed `variantSets` list (weakest layer to
// strongest), and for each set the selection: the strongest authored
// `variants` opinion for it among every node of the index found so far (the
// root layer stack, inside a referenced or inherited prim, inside another
// variant), and, for an index built for the ancestral opinions of a sub-root
// arc, first among the nodes of the index that asked for it. The selected
// variant's body is a node of the same layer stack at "/Prim{set=variant}",
// as strong as the prim's own opinions there and stronger than its
// references; it can hold variant sets and arcs of its own. A selection
// naming no variant selects nothing; there are no fallbacks.
#include <algorithm>

#include "usd/compose.h"
#include "usd/compose/index_builder.h"

namespace usd {

std::vector<std::string> IndexBuilder::variant_set_names(const LayerSpecs& specs) {
  std::vector<std::string> names;
  for (auto it = specs.rbegin(); it != specs.rend(); ++it) {
    const PrimSpec* spec = *it;
    if (!spec || !spec->has_field("variantSets")) continue;
    const StringListOp op = spec->variant_set_names();
    if (!op.empty()) names = op.apply_to(std::move(names));
  }
  std::erase_if(names, [](const std::string& n) { return !is_valid_identifier(n); });
  return names;
}

std::optional<std::string> IndexBuilder::selection(const std::string& set, int levels_up) {
  if (outer_) {
    if (std::optional<std::string> s = outer_->selection(set, levels_up + levels_below_)) return s;
  }
  for (int n : index_.strength_order()) {
    const PrimIndexNode& node = index_.nodes[static_cast<std::size_t>(n)];
    if (node.introduced_at > depth_ - levels_up || (levels_up == 0 && !node.has_specs)) continue;
    const Path storage = levels_up == 0 ? node.site : up_levels(node.site, levels_up);
    if (storage.is_absolute_root() || storage.empty()) continue;
    const auto& layers = node.layer_stack->layers();
    const LayerSpecs here = levels_up == 0 ? specs_of(n) : LayerSpecs();
    for (std::size_t i = 0; i < layers.size(); ++i) {
      const PrimSpec* spec = levels_up == 0 ? here[i] : layers[i]->prim_at_path(storage);
      const Value* selections = spec ? spec->field("variants") : nullptr;
      if (!selections || !selections->holds<Dictionary>()) continue;
      if (const Value* chosen = selections->get<Dictionary>().find(set)) {
        if (std::optional<std::string> text = chosen->as_text()) return text;
      }
    }
  }
  return std::nullopt;
}

void IndexBuilder::add_variant(int node_index, const std::string& set, int set_order) {
  const std::optional<std::string> chosen = selection(set, 0);
  if (!chosen || chosen->empty() || !is_valid_variant_name(*chosen)) return;
  const LayerSpecs owner = specs_of(node_index);
  if (std::none_of(owner.begin(), owner.end(), [&](const PrimSpec* spec) {
        const VariantSetSpec* vs = spec ? spec->variant_set(set) : nullptr;
        return vs && vs->variant(*chosen);
      })) {
    return;
  }
  const PrimIndexNode& node = index_.nodes[static_cast<std::size_t>(node_index)];
  PrimIndexNode variant;
  variant.layer_stack = node.layer_stack;
  variant.site = node.site.append_variant_selection(set, *chosen);
  variant.has_specs = true;
  variant.arc = ArcType::variant;
  variant.parent = node_index;
  variant.namespace_depth = depth_;
  variant.introduced_at = depth_;
  variant.sibling_order = set_order;
  variant.offset = node.offset;
  variant.map_to_parent = ArcMap{Path::absolute_root(), Path::absolute_root(), true};
  if (index_.nodes.size() >= kMaxIndexNodes) return;
  const int at = static_cast<int>(index_.nodes.size());
  index_.nodes.push_back(std::move(variant));
  insert_child(node_index, at);
  queue(at);
}

}  // namespace usd
