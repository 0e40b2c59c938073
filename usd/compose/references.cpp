// References and payloads: the composed list of each (list-edited from the
// weakest layer of the node's stack to the strongest), each item's target
// found in its file's layer stack (the node's own stack for an internal
// reference) and its layer offset and time-code rate applied. Payloads are
// always loaded.
#include <algorithm>

#include "usd/compose.h"
#include "usd/compose/index_builder.h"
#include "usd/layer_registry.h"

namespace usd {

namespace {

std::string describe_arc(ArcType arc, const Reference& ref) {
  std::string out = arc == ArcType::payload ? "payload " : "reference ";
  if (!ref.asset_path.empty()) out += "@" + ref.asset_path + "@";
  if (!ref.prim_path.empty()) out += "<" + ref.prim_path.text() + ">";
  return out;
}

}  // namespace

void IndexBuilder::add_references(int node_index, const LayerSpecs& specs, ArcType kind) {
  const char* const key = kind == ArcType::payload ? "payload" : "references";
  if (std::none_of(specs.begin(), specs.end(), [&](const PrimSpec* s) { return s && s->has_field(key); })) return;
  const PrimIndexNode& node = index_.nodes[static_cast<std::size_t>(node_index)];
  const std::shared_ptr<const LayerStack> node_stack = node.layer_stack;
  const Path site = node.site;
  const LayerOffset node_offset = node.offset;
  // Compose the list op from the weakest layer to the strongest, remembering
  // which layer authored each item: its asset path is anchored there.
  std::vector<Reference> items;
  std::vector<std::pair<Reference, const Layer*>> authors;
  const auto& layers = node_stack->layers();
  bool any = false;
  for (std::size_t i = layers.size(); i-- > 0;) {
    const PrimSpec* spec = specs[i];
    if (!spec || !spec->has_field(key)) continue;
    const auto it = layers.begin() + static_cast<std::ptrdiff_t>(i);
    ReferenceListOp op = kind == ArcType::payload ? spec->payloads() : spec->references();
    if (op.empty()) continue;
    any = true;
    items = op.apply_to(std::move(items));
    for (const auto* list : {&op.explicit_items, &op.added, &op.prepended, &op.appended}) {
      for (const Reference& r : *list) {
        auto found = std::find_if(authors.begin(), authors.end(), [&](const auto& p) { return p.first == r; });
        if (found != authors.end()) {
          found->second = it->get();
        } else {
          authors.emplace_back(r, it->get());
        }
      }
    }
  }
  if (!any) return;
  const Path namespace_path = strip_variants(site);
  int order = 0;
  for (const Reference& ref : items) {
    ++order;
    const Layer* author = node_stack->root().get();
    for (const auto& [r, layer] : authors) {
      if (r == ref) author = layer;
    }
    const std::string where = author->identifier() + ": " + describe_arc(kind, ref) + " on <" + namespace_path.text() + ">";
    std::shared_ptr<const LayerStack> target_stack = node_stack;
    if (!ref.asset_path.empty()) {
      std::string error;
      target_stack = composer_.stack_for_asset(*author, ref.asset_path, error);
      if (!target_stack) {
        composer_.warn(where + " skipped: " + error);
        continue;
      }
    }
    Path target = ref.prim_path;
    if (target.empty()) {
      if (ref.asset_path.empty()) {
        composer_.warn(where + " skipped: an internal reference needs a prim path");
        continue;
      }
      std::optional<std::string> dp = target_stack->root()->default_prim();
      if (!dp || !is_valid_identifier(*dp)) {
        composer_.warn(where + " skipped: " + target_stack->root()->identifier() + " has no default prim");
        continue;
      }
      target = Path::absolute_root().append_child(*dp);
    }
    if (!target.is_absolute() || !target.is_prim_path() || target.contains_variant_selection()) {
      composer_.warn(where + " skipped: the target is not an absolute prim path");
      continue;
    }
    // The target's times map into the authoring layer's (rate ratio, then
    // the arc's offset), then through that layer's place in this stack.
    const double source_tcps = time_codes_per_second(*author);
    const double target_tcps = time_codes_per_second(*target_stack->root());
    std::optional<LayerOffset> local = arc_time_offset(ref.offset, source_tcps, target_tcps);
    if (!local) {
      composer_.warn(where + ": layer offset (offset = " + format_double(ref.offset.offset) + "; scale = " +
                     format_double(ref.offset.scale) + ") ignored: it must be finite with a positive scale");
      local = arc_time_offset(LayerOffset{}, source_tcps, target_tcps);
    }
    NewArc arc;
    arc.arc = kind;
    arc.layer_stack = target_stack;
    arc.target = target;
    // Paths in the target's namespace move under this prim. Within one
    // layer stack every other path still names the same prim.
    arc.map = ArcMap{target, namespace_path, target_stack == node_stack};
    arc.offset = node_offset * node_stack->offset_of(author) * *local;
    arc.sibling_order = order;
    arc.where = [&where] { return where; };
    arc.needs_specs = true;
    add_arc(node_index, std::move(arc));
  }
}

}  // namespace usd
