// Building one prim index: the work list that adds every arc of every node,
// shared by the files of this folder (one per kind of arc). Internal to the
// composition code; stage.h and compose.h are the API.
//
// A prim's index starts as its parent's index with every site one level
// down (ancestral arcs), then each node's own arcs are added: references,
// payloads, inherits and specializes first, at every node, then variant
// sets one at a time in strength order (a selection is looked for among all
// the opinions found so far, so a selection authored anywhere stronger wins;
// a set with no selection yet waits for the weaker ones, whose variants may
// author one).
// A class arc that came in through a reference or payload is repeated in the
// referencing layer stack at the mapped path (implied classes).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "usd/compose.h"

namespace usd {

// More nodes than this in one prim index are treated as a runaway graph (a
// diamond doubling at every level): further arcs are skipped with a warning
// naming the capacity. There is no other bound on how deeply arcs nest.
inline constexpr std::size_t kMaxIndexNodes = 20000;

// Number of prim names in a path ("/" 0, "/A/B" 2, "/A{v=x}B" 2).
[[nodiscard]] int prim_depth(const Path& path);
// The path without its variant selections ("/A{v=x}B" -> "/A/B").
[[nodiscard]] Path strip_variants(const Path& path);
// The storage path of the prim `levels` names up from `site`: "/A{v=x}B" one
// up is "/A{v=x}" (where the variant's opinions on A are), "/A{v=x}" one up
// is "/".
[[nodiscard]] Path up_levels(Path site, int levels);
// True when some layer of `stack` holds a spec at `site`.
[[nodiscard]] bool stack_has_spec(const LayerStack& stack, const Path& site);
// The spec of `node` in each layer of its stack, strongest first (null where
// a layer has none), written to `out`. A variant's body is found through its
// parent's specs when given (`parent_specs`, the same layers), without a walk
// from the root of the layer.
void find_node_specs(const PrimIndex& index, int node, const PrimSpec* const* parent_specs, const PrimSpec** out);

// Specs of the nodes of one index, each looked up once when first asked for.
class SpecTable {
 public:
  explicit SpecTable(const PrimIndex& index) : index_(index) {}
  // The node's specs, one per layer of its stack; valid as long as the table.
  const PrimSpec* const* of(int node);

 private:
  const PrimIndex& index_;
  // Per node, its specs (null until looked up); a row never moves.
  std::vector<std::unique_ptr<const PrimSpec*[]>> rows_;
};

// `parent`'s nodes one level down, at child `name`: nodes whose sites hold
// no spec and lead to none are dropped (the root is kept).
[[nodiscard]] PrimIndex extend_to_child(const PrimIndex& parent, std::string_view name);

// A layer stack and a namespace path: where an arc is being composed.
struct ActiveSite {
  const LayerStack* layer_stack;
  Path path;  // without variant selections
};

// What an arc adds under a node.
struct NewArc {
  ArcType arc = ArcType::reference;
  std::shared_ptr<const LayerStack> layer_stack;
  Path target;  // absolute prim path, no variant selections
  ArcMap map;
  LayerOffset offset;  // from the target stack's root layer into the stage
  int sibling_order = 0;
  int origin = -1;
  // Depth of the prim path the arc counts as authored on; -1 for the prim
  // being composed. An implied class keeps its origin's, as the node it
  // stands for was there since that prim.
  int namespace_depth = -1;
  // Names the arc in warnings: "<layer>: reference @a.usda@</A> on </B>";
  // made only when a warning needs it.
  std::function<std::string()> where;
  // References and payloads to a prim with no spec are skipped with a
  // warning; class arcs to one are not an error.
  bool needs_specs = false;
};

class IndexBuilder {
 public:
  // Builds arcs into `index`, the index of a prim at `depth` names below
  // the root of its layer stack. `outer` is the index being built that asked
  // for this one (ancestral opinions of a sub-root arc), whose prim
  // corresponds to the prim `levels_below` names under this one; `active`
  // the sites whose arcs are being composed there (cycle checks).
  IndexBuilder(const Composer& composer, PrimIndex& index, int depth, IndexBuilder* outer, int levels_below,
               std::vector<ActiveSite> active);

  // Adds the arcs of every node that holds specs, until none is left.
  void build_all();

 private:
  void queue(int node);
  void run();
  void evaluate(int node);
  // Adds an arc under `parent`; the new node, or -1 when skipped.
  int add_arc(int parent, NewArc arc);
  void insert_child(int parent, int child);

  // The node's spec in each layer of its stack (strongest first; null where
  // a layer has none), looked up once for all its arcs.
  using LayerSpecs = std::span<const PrimSpec* const>;
  [[nodiscard]] LayerSpecs specs_of(int node);
  // references.cpp
  void add_references(int node, const LayerSpecs& specs, ArcType kind);
  // inherits_and_specializes.cpp
  void add_class_arcs(int node, const LayerSpecs& specs, ArcType kind);
  void imply_classes_from(int node);
  void imply_class_tree(int dest, int source_class, const ArcMap& transfer);
  [[nodiscard]] std::vector<int> class_children(int node) const;
  // variants.cpp
  [[nodiscard]] static std::vector<std::string> variant_set_names(const LayerSpecs& specs);
  void add_variant(int node, const std::string& set, int set_order);
  [[nodiscard]] std::optional<std::string> selection(const std::string& set, int levels_up);

  const Composer& composer_;
  PrimIndex& index_;
  int depth_;
  IndexBuilder* outer_;
  int levels_below_;
  std::vector<ActiveSite> active_;
  SpecTable specs_;
  std::vector<int> queue_;
  std::size_t queue_head_ = 0;
  // Variant sets still to compose: the node, the set and its place in the
  // node's list of sets.
  struct PendingVariants {
    int node;
    std::string set;
    int set_order = 0;
  };
  std::vector<PendingVariants> pending_variants_;
  bool overflowed_ = false;
};

}  // namespace usd
