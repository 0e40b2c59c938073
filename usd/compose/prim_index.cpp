// The prim index: its nodes, their strength order, the specs they hold, how
// paths authored at a node map into the stage's namespace, and the composed
// child names.
#include <algorithm>
#include <deque>
#include <set>

#include "usd/compose.h"
#include "usd/compose/index_builder.h"

namespace usd {

// Counts each '/' outside a variant selection, plus one for a name right after a closing '}'. For
// "/A{v=x}B": '/' gives 1, and '}' followed by 'B' gives 2. For "/A{v=x}" or "/A{v=x}.p" nothing
// follows the selection as a name, so the count stays 1. A property such as "/A.p" adds nothing,
// since '.' is not '/'.
int prim_depth(const Path& path) {
  // Each '/' starts a name, as does a name right after a selection.
  const std::string& t = path.text();
  // The absolute root "/" and the empty path both have depth 0.
  if (t.size() <= 1) return 0;
  int depth = 0;
  bool in_selection = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '{') in_selection = true;
    if (in_selection) {
      if (t[i] == '}') {
        in_selection = false;
        // A selection followed by another '{' (as in "/A{v=x}{w=y}B") adds no name, so only the
        // last '}' before 'B' counts.
        if (i + 1 < t.size() && t[i + 1] != '{' && t[i + 1] != '.') ++depth;
      }
      continue;
    }
    if (t[i] == '/') ++depth;
  }
  return depth;
}

Path strip_variants(const Path& path) {
  if (!path.contains_variant_selection()) return path;
  std::string out;
  const std::string& t = path.text();
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '{') {
      // Jumps to the closing brace, and the loop's ++i steps past it. "/A{v=x}{w=y}B" becomes
      // "/A/B": the first '}' is followed by '{' and adds nothing, and the second is followed by
      // 'B' and adds the '/'.
      i = t.find('}', i);
      // "/A{v=x}B" -> "/A/B"; "/A{v=x}" and "/A{v=x}.p" end the prim.
      if (i + 1 < t.size() && t[i + 1] != '{' && t[i + 1] != '.') out += '/';
      continue;
    }
    out += t[i];
  }
  return Path::from_string(out);
}

Path up_levels(Path site, int levels) {
  // Each level first drops every trailing selection and then takes the parent: "/A{v=x}" becomes
  // "/A" and then "/". Asking for more levels than the path has stops at the root or at the empty
  // path.
  for (int i = 0; i < levels && !site.is_absolute_root() && !site.empty(); ++i) {
    while (site.text().back() == '}') site = site.parent();
    site = site.parent();
  }
  return site;
}

bool stack_has_spec(const LayerStack& stack, const Path& site) {
  // The pseudo-root never counts as holding a spec, even though layers have root prims.
  if (site.is_absolute_root()) return false;
  for (const auto& layer : stack.layers()) {
    if (layer->prim_at_path(site)) return true;
  }
  return false;
}

void find_node_specs(const PrimIndex& index, int node, const PrimSpec* const* parent_specs, const PrimSpec** out) {
  const PrimIndexNode& n = index.nodes[static_cast<std::size_t>(node)];
  const auto& layers = n.layer_stack->layers();
  const std::string& t = n.site.text();
  // Parses the last "{set=variant}" of the site. For "/A{v=x}": open is 2, eq is 4, the set is "v"
  // and the variant is "x" (length 7-4-2 = 1). Each layer's body is looked up in the parent's spec
  // at the same layer index, so parent_specs must come from the same layer stack.
  if (parent_specs && n.arc == ArcType::variant && t.back() == '}') {
    const std::size_t open = t.rfind('{');
    const std::size_t eq = t.find('=', open);
    const std::string_view set(t.data() + open + 1, eq - open - 1);
    const std::string_view variant(t.data() + eq + 1, t.size() - eq - 2);
    for (std::size_t i = 0; i < layers.size(); ++i) {
      const VariantSetSpec* vs = parent_specs[i] ? parent_specs[i]->variant_set(set) : nullptr;
      out[i] = vs ? vs->variant(variant) : nullptr;
    }
    return;
  }
  for (std::size_t i = 0; i < layers.size(); ++i) {
    // Otherwise each layer is looked up by path; the root node gets null in every layer.
    out[i] = n.site.is_absolute_root() ? nullptr : layers[i]->prim_at_path(n.site);
  }
}

const PrimSpec* const* SpecTable::of(int node) {
  // The builder adds nodes while the table is in use, so rows grow on demand. Each row is its own
  // heap array, so pointers returned earlier stay valid after the resize.
  if (rows_.size() < index_.nodes.size()) rows_.resize(index_.nodes.size());
  const auto at = static_cast<std::size_t>(node);
  if (!rows_[at]) {
    const PrimIndexNode& n = index_.nodes[at];
    // A variant body sits in its parent's spec, when the parent is its owner
    // ("/A" for "/A{v=x}") in the same layer stack.
    const PrimSpec* const* parent = nullptr;
    if (n.arc == ArcType::variant && n.parent >= 0 && n.site.text().back() == '}') {
      const PrimIndexNode& p = index_.nodes[static_cast<std::size_t>(n.parent)];
      // The recursive call fills the parent's row first (and the parent's parent, where needed),
      // so each row is still looked up only once.
      if (p.layer_stack == n.layer_stack && p.site == n.site.parent()) parent = of(n.parent);
    }
    auto row = std::make_unique<const PrimSpec*[]>(n.layer_stack->layers().size());
    find_node_specs(index_, node, parent, row.get());
    rows_[at] = std::move(row);
  }
  return rows_[at].get();
}

// The identity map (source == target) passes every path through. Otherwise paths under source get
// the target prefix: with source "/_class_Car" and target "/Car1", "/_class_Car/Wheel" becomes
// "/Car1/Wheel". Any other path maps to itself only when root_identity is set, and has no mapping
// otherwise.
std::optional<Path> ArcMap::map(const Path& path) const {
  if (source == target) return path;
  if (path.has_prefix(source)) return path.replace_prefix(source, target);
  if (root_identity) return path;
  return std::nullopt;
}

PrimIndex extend_to_child(const PrimIndex& parent, std::string_view name) {
  const std::size_t n = parent.nodes.size();
  std::vector<Path> sites(n);
  std::vector<char> has_specs(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    sites[i] = parent.nodes[i].site.append_child(name);
    has_specs[i] = stack_has_spec(*parent.nodes[i].layer_stack, sites[i]) ? 1 : 0;
  }
  std::vector<char> keep = has_specs;
  // Children always follow their parent in the node list.
  for (std::size_t i = n; i-- > 1;) {
    if (keep[i]) keep[static_cast<std::size_t>(parent.nodes[i].parent)] = 1;
  }
  // The root stays even without specs, so the index keeps its root node.
  keep[0] = 1;
  std::vector<int> renumber(n, -1);
  PrimIndex out;
  out.nodes.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!keep[i]) continue;
    renumber[i] = static_cast<int>(out.nodes.size());
    const PrimIndexNode& from = parent.nodes[i];
    PrimIndexNode node;
    node.layer_stack = from.layer_stack;
    node.site = std::move(sites[i]);
    node.arc = from.arc;
    // The parent was renumbered earlier in this loop because it precedes the child.
    node.parent = from.parent < 0 ? -1 : renumber[static_cast<std::size_t>(from.parent)];
    node.origin = from.origin < 0 ? -1 : renumber[static_cast<std::size_t>(from.origin)];
    node.namespace_depth = from.namespace_depth;
    node.sibling_order = from.sibling_order;
    node.introduced_at = from.introduced_at;
    node.has_specs = has_specs[i] != 0;
    node.offset = from.offset;
    node.map_to_parent = from.map_to_parent;
    out.nodes.push_back(std::move(node));
  }
  // An implied node whose origin is gone still ranks after authored arcs.
  for (std::size_t i = 0; i < n; ++i) {
    // A node that had an origin but lost the link gets its own index as origin. Origin >= 0 still
    // ranks it as implied in the sibling order.
    if (renumber[i] >= 0 && parent.nodes[i].origin >= 0 && out.nodes[static_cast<std::size_t>(renumber[i])].origin < 0) {
      out.nodes[static_cast<std::size_t>(renumber[i])].origin = renumber[i];
    }
  }
  // Children keep their existing order, so the sibling strength order from the parent index
  // carries over.
  for (std::size_t i = 0; i < n; ++i) {
    if (renumber[i] < 0) continue;
    for (int c : parent.nodes[i].children) {
      if (renumber[static_cast<std::size_t>(c)] >= 0) {
        out.nodes[static_cast<std::size_t>(renumber[i])].children.push_back(renumber[static_cast<std::size_t>(c)]);
      }
    }
  }
  return out;
}

// Preorder depth-first walk. Children are pushed in reverse so that the first (strongest) child
// pops first. Example: if root 0 has children [1 reference, 2 specialize, 3 inherit], the order is
// 0, 1 and its subtree, 3 and its subtree, then 2 and its subtree.
std::vector<int> PrimIndex::strength_order() const {
  std::vector<int> order;
  if (nodes.empty()) return order;
  order.reserve(nodes.size());
  if (nodes.size() == 1) {
    order.push_back(0);
    return order;
  }
  // Specializes arcs are set aside and walked after everything else, in the
  // order they were met; the ones met inside them go after them in turn.
  std::vector<int> deferred;
  std::vector<int> stack;
  auto walk = [&](int start) {
    stack.push_back(start);
    while (!stack.empty()) {
      const int n = stack.back();
      stack.pop_back();
      order.push_back(n);
      const auto& kids = nodes[static_cast<std::size_t>(n)].children;
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
        if (nodes[static_cast<std::size_t>(*it)].arc != ArcType::specialize) stack.push_back(*it);
      }
      for (int c : kids) {
        if (nodes[static_cast<std::size_t>(c)].arc == ArcType::specialize) deferred.push_back(c);
      }
    }
  };
  walk(0);
  // deferred can grow while the deferred subtrees are walked, so the size is re-read on each pass.
  for (std::size_t i = 0; i < deferred.size(); ++i) walk(deferred[i]);
  return order;
}

namespace {

// The nodes in strength order, a site that appears twice once: where it was
// first added (the ancestral graph of a local class implied into a stronger
// layer stack holds again the referenced sites the index already has; as in
// OpenUSD they keep their place). Both copies of a diamond hold the same specs.
std::vector<int> find_distinct_sites(const PrimIndex& index) {
  std::vector<int> order = index.strength_order();
  if (order.size() <= 1) return order;
  std::vector<int> out;
  out.reserve(order.size());
  for (int n : order) {
    const PrimIndexNode& node = index.nodes[static_cast<std::size_t>(n)];
    // A node counts as a duplicate when a lower-numbered node has the same stack and site; the
    // output itself stays in strength order. The check compares every pair, so it is quadratic in
    // the number of nodes.
    const bool duplicate = std::any_of(order.begin(), order.end(), [&](int m) {
      const PrimIndexNode& other = index.nodes[static_cast<std::size_t>(m)];
      return m < n && other.layer_stack == node.layer_stack && other.site == node.site;
    });
    if (!duplicate) out.push_back(n);
  }
  return out;
}

}  // namespace

const std::vector<int>& PrimIndex::distinct_sites() const {
  // Computed on the first call and kept. An index without nodes gives an empty result, which is
  // recomputed on every call.
  if (distinct_.empty()) distinct_ = find_distinct_sites(*this);
  return distinct_;
}

std::vector<const PrimSpec*> PrimIndex::prim_stack() const {
  std::vector<const PrimSpec*> out;
  SpecTable table(*this);
  // Nodes come in strength order, and each node's layers are strongest first, so the stack runs
  // from strongest to weakest.
  for (int n : distinct_sites()) {
    if (nodes[static_cast<std::size_t>(n)].site.is_absolute_root()) continue;
    const PrimSpec* const* specs = table.of(n);
    const std::size_t count = nodes[static_cast<std::size_t>(n)].layer_stack->layers().size();
    for (std::size_t i = 0; i < count; ++i) {
      if (specs[i]) out.push_back(specs[i]);
    }
  }
  return out;
}

std::vector<PrimIndex::SpecAtSite> PrimIndex::specs_at_sites() const {
  std::vector<SpecAtSite> out;
  SpecTable table(*this);
  for (int n : distinct_sites()) {
    const PrimIndexNode& node = nodes[static_cast<std::size_t>(n)];
    if (node.site.is_absolute_root()) continue;
    const PrimSpec* const* specs = table.of(n);
    const std::size_t count = node.layer_stack->layers().size();
    for (std::size_t i = 0; i < count; ++i) {
      // A spec's time offset is the node's offset into the stage composed with that layer's offset
      // within its stack.
      if (specs[i]) out.push_back(SpecAtSite{specs[i], PathMapping{this, n}, node.offset * node.layer_stack->offsets()[i]});
    }
  }
  return out;
}

std::optional<Path> PrimIndex::PathMapping::map(const Path& path) const {
  // Relative paths pass unchanged. Absolute paths lose their selections and are mapped through
  // each node's map_to_parent up to the root; if any step has no mapping, the result is empty.
  if (!path.is_absolute()) return path;
  std::optional<Path> p = strip_variants(path);
  for (int n = node; index->nodes[static_cast<std::size_t>(n)].parent >= 0;) {
    const PrimIndexNode& at = index->nodes[static_cast<std::size_t>(n)];
    p = at.map_to_parent.map(*p);
    if (!p) return std::nullopt;
    n = at.parent;
  }
  return p;
}

// The first def in strength order wins. A class spec decides at once unless it is reached under an
// inherit authored at this prim's depth or deeper; such specs yield class only when no def is
// found. With no def or class spec the result is over.
Specifier compose_specifier(const PrimIndex& index) {
  if (index.nodes.empty()) return Specifier::over;
  const int depth = prim_depth(index.nodes.front().site);
  // An inherit authored on this prim (not reaching it from an ancestor's
  // arc) at the node or above it.
  const auto due_to_direct_inherit = [&](int n) {
    for (; n >= 0; n = index.nodes[static_cast<std::size_t>(n)].parent) {
      const PrimIndexNode& at = index.nodes[static_cast<std::size_t>(n)];
      if (at.arc == ArcType::inherit && at.namespace_depth >= depth) return true;
    }
    return false;
  };
  bool class_seen = false;
  SpecTable table(index);
  for (int n : index.distinct_sites()) {
    const PrimIndexNode& node = index.nodes[static_cast<std::size_t>(n)];
    if (node.site.is_absolute_root()) continue;
    const PrimSpec* const* specs = table.of(n);
    const std::size_t count = node.layer_stack->layers().size();
    for (std::size_t i = 0; i < count; ++i) {
      if (!specs[i]) continue;
      const Specifier s = specs[i]->specifier();
      if (s == Specifier::def) return Specifier::def;
      if (s == Specifier::class_) {
        if (!due_to_direct_inherit(n)) return Specifier::class_;
        class_seen = true;
      }
    }
  }
  return class_seen ? Specifier::class_ : Specifier::over;
}

bool PrimIndex::has_specs() const {
  // Asks the layers again rather than reading each node's has_specs flag.
  return std::any_of(nodes.begin(), nodes.end(),
                     [](const PrimIndexNode& node) { return stack_has_spec(*node.layer_stack, node.site); });
}

std::vector<std::string> Composer::child_names(const PrimIndex& index) const {
  const std::vector<int>& order = index.distinct_sites();
  std::vector<std::string> names;
  std::set<std::string> seen;
  SpecTable table(index);
  // Walks from the weakest node and layer to the strongest. Names are listed in the order they
  // first appear, and each layer's child-order list is applied after that layer's names are added,
  // so the strongest layer's order is applied last.
  for (auto n = order.rbegin(); n != order.rend(); ++n) {
    const PrimIndexNode& node = index.nodes[static_cast<std::size_t>(*n)];
    const auto& layers = node.layer_stack->layers();
    const PrimSpec* const* specs = node.site.is_absolute_root() ? nullptr : table.of(*n);
    for (std::size_t i = layers.size(); i-- > 0;) {
      const Layer& layer = *layers[i];
      const std::optional<std::vector<std::string>>* reorder_names = nullptr;
      if (node.site.is_absolute_root()) {
        for (const auto& p : layer.root_prims()) {
          if (seen.insert(p->name()).second) names.push_back(p->name());
        }
        reorder_names = &layer.root_prim_order();
      } else {
        const PrimSpec* spec = specs[i];
        if (!spec) continue;
        for (const auto& p : spec->children()) {
          if (seen.insert(p->name()).second) names.push_back(p->name());
        }
        reorder_names = &spec->name_children_order();
      }
      if (*reorder_names) {
        ListOp<std::string> reorder;
        reorder.ordered = **reorder_names;
        names = reorder.apply_to(std::move(names));
      }
    }
  }
  return names;
}

}  // namespace usd
