// Composition: how the opinions of a root layer stack, and of the layers its
// prims reference, combine into one prim, one child list and one value.
// Strength order follows OpenUSD's (LIVRPS without inherits, variants and
// specializes): local opinions (root layer stack, root strongest), then
// references in list order, then payloads, each target with its own stack.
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

// How a node of a prim index was reached.
enum class ArcType : std::uint8_t { root, reference, payload };

// One site of a prim index: a layer stack and the prim path in it, with the
// arcs that site brings in as children, strongest first. A node holds no spec
// pointers: specs are looked up when asked for, so authoring into any layer
// of a node's stack is seen at once.
struct PrimIndexNode {
  std::shared_ptr<const LayerStack> layer_stack;
  Path site;
  ArcType arc = ArcType::root;
  // Depth of the prim path on which the arc was authored: an arc authored on
  // the prim itself is stronger than one reaching it from an ancestor.
  int namespace_depth = 0;
  // Place in the composed reference or payload list (earlier is stronger).
  int sibling_order = 0;
  // The map from the time codes of the root layer of `layer_stack` to the
  // stage's: the layer offsets and rate ratios of the arcs that lead here.
  LayerOffset offset;
  std::vector<PrimIndexNode> children;
};

// The composed sources of one prim: a tree of sites whose pre-order walk is
// the strength order (each node's layers root first, then its arcs).
class PrimIndex {
 public:
  PrimIndexNode root;

  // The prim specs that contribute, strongest first.
  [[nodiscard]] std::vector<const PrimSpec*> prim_stack() const;
  // The same, each with the site it was found at: a path in a referenced
  // layer stack ("/Car" of car.usda for the stage's "/World/Car"), which maps
  // paths authored in that spec (relationship targets, connections) into
  // the stage's namespace; and the map from the time codes of the spec's
  // layer to the stage's.
  struct SpecAtSite {
    const PrimSpec* spec;
    Path site;
    LayerOffset offset;
  };
  [[nodiscard]] std::vector<SpecAtSite> specs_at_sites() const;
  // True when at least one layer holds a spec for the prim.
  [[nodiscard]] bool has_specs() const;
};

// The composed, resolved facts of one prim index.
// def wins over over and class, class over over (OpenUSD's rule: not plain
// strength order); over when no spec defines the prim.
[[nodiscard]] Specifier compose_specifier(const std::vector<const PrimSpec*>& stack);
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
  struct Site {
    const LayerStack* layer_stack;
    Path path;
  };
  std::optional<PrimIndex> index_in(const std::shared_ptr<const LayerStack>& stack, const Path& path) const;
  std::optional<PrimIndex> child_in(const PrimIndex& parent, std::string_view name) const;
  void add_arcs(PrimIndexNode& node, std::vector<Site>& chain) const;
  void add_arcs_of_kind(PrimIndexNode& node, std::vector<Site>& chain, ArcType arc,
                        std::vector<PrimIndexNode>& out) const;
  std::shared_ptr<const LayerStack> stack_for_asset(const Layer& anchor, const std::string& asset,
                                                    std::string& error) const;
  void warn(std::string message) const;

  std::shared_ptr<const LayerStack> root_stack_;
  // Referenced files: identifier -> stack (null with the reason when unreadable).
  mutable std::map<std::string, std::pair<std::shared_ptr<const LayerStack>, std::string>> asset_stacks_;
  mutable std::map<const Layer*, std::shared_ptr<const LayerStack>> layer_stacks_;
  // Sites whose arcs are being composed, across nested index_in calls: a
  // target in namespace relation with one of them is a cycle.
  mutable std::vector<Site> active_;
  mutable std::vector<std::string> warnings_;
  mutable std::set<std::string> warned_;
};

}  // namespace usd
