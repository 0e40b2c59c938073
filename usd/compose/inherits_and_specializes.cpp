// Inherits and specializes (class arcs): the composed list of each, from the
// weakest layer of the node's stack to the strongest; a target is a prim of
// the node's own layer stack, global (</_class_Car>) or local
// (</World/_class_Wheel>), and a class with no opinions is not an error.
// Paths in the class's namespace map to the instance; every other path maps
// to itself.
//
// Implied classes: a class arc that came in through a reference or payload
// is repeated in the referencing layer stack at the mapped path, so that
// opinions there on the class reach every instance; chains of classes are
// repeated as chains.
//
// Specializes arcs are added like inherits; PrimIndex::strength_order walks
// them after every other arc, wherever they are.
#include <algorithm>

#include "usd/compose.h"
#include "usd/compose/index_builder.h"
#include "usd/errors.h"

namespace usd {

namespace {

bool is_class_arc(ArcType arc) { return arc == ArcType::inherit || arc == ArcType::specialize; }

}  // namespace

void IndexBuilder::add_class_arcs(int node_index, const LayerSpecs& specs, ArcType kind) {
  const char* const key = kind == ArcType::inherit ? "inherits" : "specializes";
  if (std::none_of(specs.begin(), specs.end(), [&](const PrimSpec* s) { return s && s->has_field(key); })) return;
  const PrimIndexNode& node = index_.nodes[static_cast<std::size_t>(node_index)];
  const std::shared_ptr<const LayerStack> stack = node.layer_stack;
  const Path site = node.site;
  const LayerOffset offset = node.offset;
  std::vector<Path> items;
  bool any = false;
  for (auto it = specs.rbegin(); it != specs.rend(); ++it) {
    const PrimSpec* spec = *it;
    if (!spec || !spec->has_field(key)) continue;
    PathListOp op = kind == ArcType::inherit ? spec->inherits() : spec->specializes();
    if (op.empty()) continue;
    any = true;
    items = op.apply_to(std::move(items));
  }
  if (!any) return;
  const Path instance = strip_variants(site);
  int order = 0;
  for (const Path& item : items) {
    ++order;
    const auto where = [&] {
      return stack->root()->identifier() + ": " + (kind == ArcType::inherit ? "inherit <" : "specializes <") +
             item.text() + "> on <" + instance.text() + ">";
    };
    Path target = item;
    if (!target.is_absolute()) {
      try {
        target = target.make_absolute(instance);
      } catch (const UsdError&) {
        composer_.warn(where() + " skipped: the target is not an absolute prim path");
        continue;
      }
    }
    if (!target.is_prim_path() || target.contains_variant_selection()) {
      composer_.warn(where() + " skipped: the target is not an absolute prim path");
      continue;
    }
    NewArc arc;
    arc.arc = kind;
    arc.layer_stack = stack;
    arc.target = target;
    arc.map = ArcMap{target, instance, true};
    arc.offset = offset;
    arc.sibling_order = order;
    arc.where = std::cref(where);
    add_arc(node_index, std::move(arc));
  }
}

void IndexBuilder::imply_classes_from(int node_index) {
  // Where the classes go on from: for a class node, the node that inherits
  // the chain of classes it belongs to (the chain's arcs authored at one
  // depth of namespace, each class inheriting the next). When that node is
  // itself a class reached from an ancestor (a local class inside a global
  // one), the classes under it are repeated under its parent, mapped
  // through its arc: </Derived/Sub2> inheriting </Derived/Sub> becomes
  // </User/Sub2> inheriting </User/Sub> for a User inheriting Derived.
  // Otherwise the walk goes on up, to the first node that is not a class.
  int source = node_index;
  while (is_class_arc(index_.nodes[static_cast<std::size_t>(source)].arc)) {
    const int depth = index_.nodes[static_cast<std::size_t>(source)].namespace_depth;
    while (is_class_arc(index_.nodes[static_cast<std::size_t>(source)].arc) &&
           index_.nodes[static_cast<std::size_t>(source)].namespace_depth == depth) {
      source = index_.nodes[static_cast<std::size_t>(source)].parent;
    }
    if (is_class_arc(index_.nodes[static_cast<std::size_t>(source)].arc)) break;
  }
  const PrimIndexNode& from = index_.nodes[static_cast<std::size_t>(source)];
  if (from.parent < 0) return;
  // A class under a class node at the same depth continues that node's
  // chain: it goes on with the chain, not as a class of its own.
  std::vector<int> classes;
  for (int c : class_children(source)) {
    if (!is_class_arc(from.arc) || index_.nodes[static_cast<std::size_t>(c)].namespace_depth != from.namespace_depth) {
      classes.push_back(c);
    }
  }
  if (classes.empty()) return;
  ArcMap transfer = from.map_to_parent;
  transfer.root_identity = true;
  const int dest = from.parent;
  const std::size_t before = index_.nodes.size();
  for (int c : classes) imply_class_tree(dest, c, transfer);
  // New classes at `dest` go on up in turn.
  if (index_.nodes.size() != before) imply_classes_from(dest);
}

void IndexBuilder::imply_class_tree(int dest, int source_class, const ArcMap& transfer) {
  const PrimIndexNode& from = index_.nodes[static_cast<std::size_t>(source_class)];
  const Path class_path = strip_variants(from.site);
  const std::optional<Path> mapped = transfer.map(class_path);
  if (!mapped || !mapped->is_prim_path()) return;
  const PrimIndexNode& to = index_.nodes[static_cast<std::size_t>(dest)];
  // The same site again (a variant, an internal reference) adds nothing.
  if (to.layer_stack == from.layer_stack && *mapped == class_path) return;
  int implied = -1;
  for (int c : to.children) {
    const PrimIndexNode& k = index_.nodes[static_cast<std::size_t>(c)];
    if (is_class_arc(k.arc) && k.layer_stack == to.layer_stack && strip_variants(k.site) == *mapped) implied = c;
  }
  if (implied < 0) {
    // The class path at this prim's depth: an ancestral class arc maps a
    // class's child to the instance's child.
    NewArc arc;
    arc.arc = from.arc;
    arc.layer_stack = to.layer_stack;
    arc.target = *mapped;
    arc.map = ArcMap{*mapped, strip_variants(to.site), true};
    arc.offset = to.offset;
    arc.sibling_order = from.sibling_order;
    arc.origin = source_class;
    arc.namespace_depth = std::min(depth_, from.namespace_depth);
    const ArcType kind = from.arc;
    const auto where = [&] {
      const PrimIndexNode& d = index_.nodes[static_cast<std::size_t>(dest)];
      return d.layer_stack->root()->identifier() + ": implied " +
             (kind == ArcType::inherit ? "inherit <" : "specializes <") + mapped->text() + "> on <" +
             strip_variants(d.site).text() + ">";
    };
    arc.where = std::cref(where);
    implied = add_arc(dest, std::move(arc));
    if (implied < 0) return;
  }
  for (int c : class_children(source_class)) imply_class_tree(implied, c, transfer);
}

}  // namespace usd
