// Composition: how the opinions of a root layer stack, and of the layers its
// prims reference, combine into one prim, one child list and one value.
// Strength order follows OpenUSD's (LIVRPS): local opinions (root layer
// stack, root strongest), then inherits, variants, references, payloads and
// specializes, each target composed with its own arcs. How each kind of arc
// is composed lives in usd/compose/ (one file per kind).
//
//   usd::Composer composer(root_layer);
//   std::optional<usd::PrimIndex> car = composer.index_at(usd::Path::from_string("/World/Car"));
//   for (const usd::PrimSpec* spec : car->prim_stack()) { ... }   // strongest first
//
// Stage (stage.h) is the API on top; domain code does not include this header.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "usd/layer.h"
#include "usd/layer_stack.h"
#include "usd/path.h"
#include "usd/value.h"

namespace usd {

class IndexBuilder;
struct ActiveSite;

// How a node of a prim index was reached, in OpenUSD's strength order of
// arcs (LIVRPS): local opinions, inherits, variants, references, payloads,
// specializes.
enum class ArcType : std::uint8_t { root, inherit, variant, reference, payload, specialize };

// How paths authored at a node map into its parent's namespace: the arc's
// source prefix to its target prefix ("/Model" -> "/World/Car" for a
// reference), and, for class arcs, internal references and variants, every
// other path to itself (the root identity). A variant maps everything to
// itself.
struct ArcMap {
  Path source;
  Path target;
  bool root_identity = false;
  // The path in the parent's namespace; nullopt when it does not map.
  [[nodiscard]] std::optional<Path> map(const Path& path) const;
};

// One site of a prim index: a layer stack and the prim path in it (with the
// variant selections that lead to it: "/Model{trim=sport}"), and how it was
// reached. A node holds no spec pointers: specs are looked up when asked
// for, so authoring into any layer of a node's stack is seen at once.
struct PrimIndexNode {
  std::shared_ptr<const LayerStack> layer_stack;
  Path site;
  ArcType arc = ArcType::root;
  // Index of the parent node in PrimIndex::nodes; -1 for the root.
  int parent = -1;
  // The node whose class arc this one repeats in a stronger layer stack
  // (an implied inherit or specializes); -1 for an authored arc.
  int origin = -1;
  // Depth of the prim path on which the arc was authored: an arc authored on
  // the prim itself is stronger than one reaching it from an ancestor.
  int namespace_depth = 0;
  // Place in the composed list of its kind (earlier is stronger).
  int sibling_order = 0;
  // Depth of the prim whose index first held this node: the node is part
  // of the indexes of that prim's descendants, not of its ancestors.
  int introduced_at = 0;
  // True when some layer of the stack holds a spec at the site.
  bool has_specs = false;
  // The map from the time codes of the root layer of `layer_stack` to the
  // stage's: the layer offsets and rate ratios of the arcs that lead here.
  LayerOffset offset;
  ArcMap map_to_parent;
  // Child nodes, strongest first.
  std::vector<int> children;
};

// The composed sources of one prim: a tree of sites (nodes[0] the root). Its
// strength order is a pre-order walk (each node, then its arcs strongest
// first) in which every specializes arc is set aside and walked after all
// the others, as OpenUSD makes specializes the weakest arc wherever it is.
class PrimIndex {
 public:
  std::vector<PrimIndexNode> nodes;

  // Node indexes in strength order.
  [[nodiscard]] std::vector<int> strength_order() const;
  // The prim specs that contribute, strongest first (each spec once).
  [[nodiscard]] std::vector<const PrimSpec*> prim_stack() const;
  // How paths authored in the specs of one node (relationship targets,
  // connections) read in the stage's namespace.
  struct PathMapping {
    const PrimIndex* index = nullptr;
    int node = 0;
    // The path mapped through every arc up to the root of the index;
    // nullopt when it lies outside what an arc maps. Relative paths stay.
    [[nodiscard]] std::optional<Path> map(const Path& path) const;
  };
  // The same specs, each with the mapping of paths authored in it into the
  // stage's namespace ("/Car" of car.usda for the stage's "/World/Car"), and
  // the map from the time codes of the spec's layer to the stage's.
  struct SpecAtSite {
    const PrimSpec* spec;
    PathMapping site;
    LayerOffset offset;
  };
  [[nodiscard]] std::vector<SpecAtSite> specs_at_sites() const;
  // True when at least one layer holds a spec for the prim.
  [[nodiscard]] bool has_specs() const;
  // The nodes in strength order, each site once (where it was first added);
  // worked out once, after the index is built.
  [[nodiscard]] const std::vector<int>& distinct_sites() const;

 private:
  mutable std::vector<int> distinct_;
};

// The composed, resolved facts of one prim index.
// The specifier, as OpenUSD composes it: the opinions strongest first, `over`
// ignored; the first `def` gives def; the first `class` gives class unless
// its node comes through a direct inherit (it, or a node above it, is an
// inherit arc authored on this prim rather than on an ancestor): such a
// class is remembered and the scan goes on, so a prim that inherits a class
// and is defined weaker stays def. At the end: class when one was
// remembered, else over.
[[nodiscard]] Specifier compose_specifier(const PrimIndex& index);
// The strongest non-empty type name; "" when none.
[[nodiscard]] std::string compose_type_name(const std::vector<const PrimSpec*>& stack);
// The strongest "active" opinion; true when none.
[[nodiscard]] bool compose_active(const std::vector<const PrimSpec*>& stack);
// Property names of the composed prim in OpenUSD's listing order: sorted by
// dictionary_less, then the strongest `reorder properties` applied.
// `attributes_only` leaves out names whose strongest spec is a relationship.
// `defined_names` (the attributes the prim's schema defines) join the
// authored names before sorting, each name once; they are listed whatever
// kind of property is authored under that name, as the schema decides.
[[nodiscard]] std::vector<std::string> compose_property_names(const std::vector<const PrimSpec*>& stack,
                                                              bool attributes_only,
                                                              const std::vector<std::string>& defined_names = {});
// The attribute specs named `name`, strongest first (empty when the strongest
// property of that name is a relationship or there is none).
[[nodiscard]] std::vector<const AttributeSpec*> attribute_stack(const std::vector<const PrimSpec*>& stack,
                                                                std::string_view name);

// An attribute spec with the map from its layer's time codes to the stage's.
struct AttributeOpinion {
  const AttributeSpec* spec;
  LayerOffset offset;
};
// attribute_stack over specs that carry their time maps.
[[nodiscard]] std::vector<AttributeOpinion> attribute_opinions(const std::vector<PrimIndex::SpecAtSite>& stack,
                                                               std::string_view name);

// Values of an attribute from its specs, strongest first.
// The strongest default opinion; nullopt when none or when it is a block.
// Time samples are not consulted.
[[nodiscard]] std::optional<Value> resolve_default(const std::vector<const AttributeSpec*>& specs);
// The spec that decides time-based values: the strongest one with time
// samples or a default (samples win within one spec); nullptr when none.
[[nodiscard]] const AttributeSpec* value_source(const std::vector<const AttributeSpec*>& specs);
// The value at `time`: the source's samples (interpolated, see
// sample_value) or its default; nullopt for a block or no opinion.
[[nodiscard]] std::optional<Value> resolve_at_time(const std::vector<const AttributeSpec*>& specs, double time);
// The value at stage time `time`, as resolve_at_time, with each spec's
// time map applied as OpenUSD applies layer offsets: the stage time is mapped
// back into the source's layer to look its samples up, and timecode values
// (defaults and samples) are mapped forward into stage time.
[[nodiscard]] std::optional<Value> resolve_at_stage_time(const std::vector<AttributeOpinion>& opinions, double time);
// The strongest default opinion, timecode values mapped into stage time;
// nullopt when none or when it is a block.
[[nodiscard]] std::optional<Value> resolve_default(const std::vector<AttributeOpinion>& opinions);
// The stage times of the samples that decide the value (the source's
// samples mapped by its time map), ascending; empty when a default decides.
[[nodiscard]] std::vector<double> stage_sample_times(const std::vector<AttributeOpinion>& opinions);
// Those stage times with the source's sample at each (timecode values mapped
// forward; nullopt for a blocked sample), ascending.
[[nodiscard]] std::vector<std::pair<double, std::optional<Value>>> stage_samples(
    const std::vector<AttributeOpinion>& opinions);
// `value` with the time codes it holds mapped by `offset`: a timecode, a
// timecode array, or a dictionary holding them (at any depth); any other
// value is returned unchanged.
[[nodiscard]] Value retime_value(const Value& value, const LayerOffset& offset);
// The value of `samples` (not empty) at `time`: a sample at that time; before
// the first or after the last, that sample; between two, the linear
// interpolation for interpolating kinds and the earlier value otherwise. A
// block gives nullopt; a block after the earlier sample holds the earlier one.
[[nodiscard]] std::optional<Value> sample_value(const TimeSamples& samples, double time);
[[nodiscard]] std::optional<Value> sample_value(const std::map<double, Value>& samples, double time);
// (1 - alpha) * lower + alpha * upper for the kinds OpenUSD interpolates:
// half, float, double, timecode, their vectors, matrices, and arrays of those
// of equal length; quaternions by spherical interpolation. nullopt for other
// kinds, mismatched kinds or array lengths (the caller holds the lower value).
[[nodiscard]] std::optional<Value> interpolate(const Value& lower, const Value& upper, double alpha);

// OpenUSD's dictionary order of names: letters compare without case (an
// upper-case letter first when two names differ only by case), runs of
// digits by their value (fewer leading zeros first on a tie), '_' and other
// characters between 'Z' and 'a' after every letter.
// ["abacus", "Albert", "albert", "baby", "Bert", "file01", "file001", "file2", "file10"] is sorted.
[[nodiscard]] bool dictionary_less(std::string_view lhs, std::string_view rhs);

// Builds prim indexes for one stage. Keeps the layer stacks of referenced
// files (each file opened once) and the warnings that composing produced.
class Composer {
 public:
  // Builds the root layer stack (warnings for skipped sublayers).
  explicit Composer(std::shared_ptr<Layer> root);

  [[nodiscard]] const std::shared_ptr<const LayerStack>& root_stack() const { return root_stack_; }

  // The index of the pseudo-root "/" (only the root layer stack).
  [[nodiscard]] PrimIndex pseudo_root() const;
  // The index of child `name` of `parent`; nullopt when no layer holds a
  // spec for it or `name` is not a prim name.
  [[nodiscard]] std::optional<PrimIndex> child(const PrimIndex& parent, std::string_view name) const;
  // The index of an absolute prim path, composed from the pseudo-root down;
  // nullopt when the prim or one of its ancestors has no spec.
  [[nodiscard]] std::optional<PrimIndex> index_at(const Path& path) const;
  // Child names in OpenUSD's order: from the weakest spec to the strongest,
  // each spec's new children appended, then its `reorder nameChildren` (or
  // `reorder rootPrims`) applied.
  [[nodiscard]] std::vector<std::string> child_names(const PrimIndex& index) const;

  // Problems met so far (skipped sublayers and arcs), each once, in order.
  [[nodiscard]] const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  friend class IndexBuilder;
  // The index of `path` in `stack`, composed from its root down, for the
  // ancestral opinions of an arc to a child of `path` made by `outer` (whose
  // `active` sites are being composed): its nodes even when none holds a spec.
  PrimIndex ancestral_index(const std::shared_ptr<const LayerStack>& stack, const Path& path,
                            IndexBuilder* outer, const std::vector<ActiveSite>& active) const;
  std::shared_ptr<const LayerStack> stack_for_asset(const Layer& anchor, const std::string& asset,
                                                    std::string& error) const;
  void warn(std::string message) const;

  std::shared_ptr<const LayerStack> root_stack_;
  // Referenced files: identifier -> stack (null with the reason when unreadable).
  mutable std::map<std::string, std::pair<std::shared_ptr<const LayerStack>, std::string>> asset_stacks_;
  mutable std::map<const Layer*, std::shared_ptr<const LayerStack>> layer_stacks_;
  mutable std::vector<std::string> warnings_;
  mutable std::set<std::string> warned_;
};

}  // namespace usd
