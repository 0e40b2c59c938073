// The composed stage: a root layer with its sublayers and the files its prims
// reference, read as one scene, and authored through an edit target.
//
//   auto stage = usd::Stage::open("product/sedan.usda");
//   usd::Prim car = stage->default_prim();
//   if (std::optional<usd::Value> cd = car.attribute("ovimel:current:cd").get()) { ... }
//   car.attribute("currentCd").set(usd::Value(0.31));   // into the edit target
//   stage->save();
//
// Prim and Attribute are small copyable handles. A Prim is a snapshot of the
// prim's composition when it was obtained (where its opinions come from, its
// specifier, active state); the values it reads are always the layers' current
// ones. A handle keeps its stage alive. A stage and its handles are not safe
// to use from several threads at once (composition caches referenced files).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "usd/compose.h"
#include "usd/layer.h"
#include "usd/path.h"
#include "usd/schema_registry.h"
#include "usd/value.h"

namespace usd {

class Stage;
class Attribute;

// A composed prim. Using an invalid Prim (other than operator bool,
// is_valid and path) throws usd::InvalidObjectError "invalid prim: <path>".
class Prim {
 public:
  // An invalid prim.
  Prim() = default;

  explicit operator bool() const { return is_valid(); }
  [[nodiscard]] bool is_valid() const { return data_ != nullptr; }

  // "" for the pseudo-root.
  [[nodiscard]] std::string name() const;
  // The path asked for, also for an invalid prim (empty when it had none).
  [[nodiscard]] Path path() const { return path_; }
  // The strongest authored type name; "" when none.
  [[nodiscard]] std::string type_name() const;
  // def when any spec says def, else class when any says class, else over.
  [[nodiscard]] Specifier specifier() const;
  // The strongest "active" opinion (true when none).
  [[nodiscard]] bool is_active() const;
  // True when this prim and all its ancestors resolve to def or class.
  [[nodiscard]] bool is_defined() const;
  // True when this prim or an ancestor resolves to class.
  [[nodiscard]] bool is_abstract() const;

  // The parent; invalid for the pseudo-root.
  [[nodiscard]] Prim parent() const;
  // Children that are active, defined and not abstract, in composed order
  // (weakest layer's order first, stronger layers' new children after it,
  // `reorder nameChildren` applied). An inactive prim has no children.
  [[nodiscard]] std::vector<Prim> children() const;
  // Every composed child in the same order.
  [[nodiscard]] std::vector<Prim> all_children() const;
  // The child named `name` whatever its state; invalid when none.
  [[nodiscard]] Prim child(std::string_view name) const;

  // The attribute `name`: authored on a spec of the prim or defined by the
  // schema of its type (schema_registry.h; "visibility" of an Xform). Invalid
  // when neither (a relationship of that name is not an attribute).
  [[nodiscard]] Attribute attribute(std::string_view name) const;
  [[nodiscard]] bool has_attribute(std::string_view name) const;
  // Every attribute, authored or defined by the prim's schema, once each, in
  // OpenUSD's listing order: names sorted by dictionary_less (compose.h),
  // then `reorder properties` applied. A prim of no known type lists only
  // authored ones.
  [[nodiscard]] std::vector<Attribute> attributes() const;
  // Creates the attribute in the stage's edit target (an `over` spec is
  // created for the prim and its missing ancestors there when needed) and
  // returns it. An existing attribute spec of the same type is returned.
  // Throws usd::AuthoringError for a bad name or type, or when the edit
  // target holds the name with another type.
  Attribute create_attribute(std::string_view name, std::string_view type_name, bool custom = true) const;

  // The prim specs contributing to this prim, strongest first.
  [[nodiscard]] std::vector<const PrimSpec*> prim_stack() const;
  [[nodiscard]] std::shared_ptr<Stage> stage() const;

 private:
  friend class Stage;
  friend class Attribute;
  struct Data {
    PrimIndex index;
    Specifier specifier = Specifier::over;
    std::string type_name;
    bool active = true;
    bool defined = false;
    bool abstract = false;
    // The first spec holding value clip metadata and its key ("clips" or
    // "clipSets"); null when none (see Stage::warnings).
    const PrimSpec* clips_spec = nullptr;
    const char* clips_key = nullptr;
  };
  Prim(std::shared_ptr<Stage> stage, Path path, std::shared_ptr<const Data> data)
      : stage_(std::move(stage)), path_(std::move(path)), data_(std::move(data)) {}
  const Data& data() const;
  // The schema of the prim's type; nullptr for untyped and unknown types.
  const PrimDefinition* definition() const;
  Prim make_child(const Data& parent, std::string_view name) const;
  std::vector<Prim> composed_children(bool only_default) const;

  std::shared_ptr<Stage> stage_;
  Path path_;
  std::shared_ptr<const Data> data_;
};

// A composed attribute. Using an invalid one (other than operator bool,
// is_valid, name and path) throws usd::InvalidObjectError
// "invalid attribute: <path>".
class Attribute {
 public:
  Attribute() = default;

  explicit operator bool() const { return valid_; }
  [[nodiscard]] bool is_valid() const { return valid_; }

  [[nodiscard]] std::string name() const { return name_; }
  // "/Prim.name"; empty for a default-constructed attribute.
  [[nodiscard]] Path path() const;
  [[nodiscard]] Prim prim() const { return prim_; }
  // The schema's type name for an attribute the prim's schema defines (as
  // OpenUSD takes typeName from the definition), else the strongest spec's
  // ("double", "point3f[]").
  [[nodiscard]] std::string type_name() const;
  // The strongest "documentation" opinion; "" when none.
  [[nodiscard]] std::string documentation() const;
  // The strongest spec's custom flag; false for a schema attribute nobody
  // authored.
  [[nodiscard]] bool custom() const;
  // True when the schema defines the attribute uniform, else the strongest
  // spec's flag.
  [[nodiscard]] bool uniform() const;
  // The schema's definition of this attribute; nullptr when the prim's
  // schema does not define it.
  [[nodiscard]] const SchemaAttribute* schema_attribute() const { return schema_; }

  // The value at the default time: the strongest default opinion; when there
  // is none, or the strongest is a block, the schema's fallback (a block
  // reverts to the fallback, as in OpenUSD); nullopt when there is no
  // fallback either. Time samples are not consulted. A timecode value is
  // given in stage time (see get(double)).
  [[nodiscard]] std::optional<Value> get() const;
  // The value at stage time code `time`: the strongest layer holding samples
  // or a default decides (samples win within a layer); between samples,
  // linear interpolation for floating-point kinds (spherical for
  // quaternions), the earlier sample for others; outside them, the first or
  // last sample. A blocked sample gives nullopt; no opinion or a blocked
  // default gives the schema's fallback (or nullopt). As in OpenUSD, a
  // layer's times map into the stage's through the layer offsets of the
  // sublayer and reference arcs that bring it in, each after the ratio of the
  // arc's time codes per second (the listing layer's over the target's): a
  // sample at t of a sublayer at 100 listed at offset 10 by a root at 24 is
  // at 10 + 0.24 t. Timecode values are mapped the same way.
  [[nodiscard]] std::optional<Value> get(double time) const;
  // The stage times of the samples that decide the value (empty when a
  // default decides), ascending.
  [[nodiscard]] std::vector<double> time_samples() const;
  // The same samples with their values, in time order: what get(t) gives at
  // each time of time_samples() (nullopt for a blocked sample), in one pass
  // rather than one look-up per sample.
  [[nodiscard]] std::vector<std::pair<double, std::optional<Value>>> time_sample_values() const;
  // True when an unblocked default or time samples decide the value, or the
  // schema gives a fallback (also when the authored value is a block).
  [[nodiscard]] bool has_value() const;
  // True when an unblocked default or time samples decide the value; a
  // fallback alone is not authored.
  [[nodiscard]] bool has_authored_value() const;

  // Author the default value / a time sample in the stage's edit target,
  // creating an `over` prim spec and the attribute spec there when needed:
  // with the schema's type and variability (not custom) for an attribute the
  // schema defines, else with the composed type, custom and uniform. Throws
  // usd::AuthoringError when the value's kind does not fit the type. The
  // sample's time is written as given (the edit target layer's own time, as
  // for an OpenUSD edit target made from a layer).
  void set(const Value& value) const;
  void set(const Value& value, double time) const;
  // Removes the default value and every time sample from the stage's edit
  // target (OpenUSD's UsdAttribute::Clear); the attribute spec stays, with its
  // type and metadata, and weaker layers are not touched. Nothing changes when
  // the edit target holds no spec for the attribute.
  void clear() const;

 private:
  friend class Prim;
  Attribute(Prim prim, std::string name, bool valid, const SchemaAttribute* schema)
      : prim_(std::move(prim)), name_(std::move(name)), valid_(valid), schema_(schema) {}
  std::vector<const AttributeSpec*> specs() const;
  std::vector<AttributeOpinion> opinions() const;
  AttributeSpec& spec_in_edit_target(const Value& value) const;

  Prim prim_;
  std::string name_;
  bool valid_ = false;
  const SchemaAttribute* schema_ = nullptr;  // points into the static schema table
};

// A composed stage. Held by std::shared_ptr; make it with open().
class Stage : public std::enable_shared_from_this<Stage> {
 public:
  // Opens the layer at `root` (through the layer registry) and composes it.
  // Throws usd::UsdError "cannot open stage: no such file: <path>" when the
  // file does not exist, and the registry's errors (usd::ParseError, binary
  // files) unchanged. Problems in sublayers and referenced files become
  // warnings().
  [[nodiscard]] static std::shared_ptr<Stage> open(const std::filesystem::path& root);
  // Composes `root` (not null: usd::UsdError otherwise).
  [[nodiscard]] static std::shared_ptr<Stage> open(std::shared_ptr<Layer> root);

  [[nodiscard]] std::shared_ptr<Layer> root_layer() const;
  // Root first, then sublayers depth-first, strongest first.
  [[nodiscard]] std::vector<std::shared_ptr<Layer>> layer_stack() const;

  // The prim the root layer's defaultPrim names; invalid when none.
  [[nodiscard]] Prim default_prim() const;
  // The prim at an absolute prim path; invalid when none (also below an
  // inactive prim, and for a text that is not a path).
  [[nodiscard]] Prim prim_at_path(const Path& path) const;
  [[nodiscard]] Prim prim_at_path(std::string_view path) const;
  [[nodiscard]] Prim pseudo_root() const;
  // Every prim reached through children() from the pseudo-root, depth-first,
  // parents before children (the pseudo-root itself is not included).
  [[nodiscard]] std::vector<Prim> traverse() const;

  // Where authoring through the stage goes: the root layer unless set.
  // Throws usd::UsdError when `layer` is not in the layer stack.
  void set_edit_target(std::shared_ptr<Layer> layer);
  [[nodiscard]] std::shared_ptr<Layer> edit_target() const;

  // Makes the prim defined: a `def` spec with `type_name` at `path` in the
  // edit target, and `def` specs for ancestors that are not defined. A prim
  // already defined with that type (or with `type_name` empty) is returned
  // as it is. Throws usd::AuthoringError for a path that is not an absolute
  // prim path or a bad type name.
  Prim define_prim(const Path& path, std::string_view type_name = "");
  // The prim at `path`; when there is none, `over` specs are authored in the
  // edit target for it and its missing ancestors.
  Prim override_prim(const Path& path);

  // A new anonymous layer holding the composed stage: every composed prim
  // (inactive prims and their descendants excluded) with its resolved specifier,
  // type name and metadata, its attributes with the values that decide them
  // (default and time samples, at the stage times they compose to; timecode
  // values mapped the same way), relationships with their composed targets;
  // the root layer's metadata without subLayers, its doc followed by a blank
  // line and "Generated from Composed Stage of root layer <identifier>", as
  // OpenUSD writes it. Relative asset paths are anchored to the layer that
  // authored them as OpenUSD anchors them (asset_identifier in
  // asset_resolution.h: a search path only when its file exists there; not
  // those of anonymous layers, nor URIs), so the result finds its files
  // wherever it is saved. No composition arcs
  // remain. Variant sets are not composed and not written. Schema fallbacks
  // are not opinions and are not written, as in OpenUSD, except where a
  // block is the strongest default of a schema attribute with a fallback:
  // the fallback is written, the value OpenUSD's flatten reads there. An attribute the
  // prim's schema defines takes the schema's type name and variability (a
  // value authored with another numeric type is converted; one the type
  // cannot hold is left out), others their strongest spec's. The relocates
  // of the root layer stack are applied: a source's subtree is written at
  // its target (under any opinions authored at the target), or left out for
  // an empty target, and paths naming it follow; the metadata is not
  // written. An inactive prim is left out with its subtree, as OpenUSD's
  // flatten leaves it out (the stage keeps it: prim_at_path finds it,
  // is_active() is false). Properties are written in dictionary order with
  // the strongest `reorder` statements kept, relationships without
  // `custom`. Instanceable prims are written expanded, with their values,
  // not as prototypes.
  [[nodiscard]] std::shared_ptr<Layer> flatten() const;
  // Saves every dirty, non-anonymous layer of the layer stack.
  void save();
  // Time codes per second of the root layer: timeCodesPerSecond, else
  // framesPerSecond, else 24.
  [[nodiscard]] double time_codes_per_second() const;
  // Composition problems (missing or unreadable sublayers and reference
  // targets, cycles), each naming the layer and the path, in the order met;
  // then what the stage does not compose as OpenUSD would: a layer with
  // relocates (named), a prim with value clips (`clips` or `clipSets`
  // metadata, named once per prim).
  [[nodiscard]] const std::vector<std::string>& warnings() const;

  struct Key {
    explicit Key() = default;
  };
  Stage(Key, std::shared_ptr<Layer> root);

 private:
  friend class Prim;
  friend class Attribute;
  std::shared_ptr<Stage> self() const;
  Prim make_prim(const Path& path) const;
  // Adds the warning of a prim with value clips (see warnings()).
  void warn_of_clips(const Prim& prim);

  Composer composer_;
  std::shared_ptr<Layer> edit_target_;
  // Prims with value clips, found when the stage opens.
  std::vector<std::string> clip_warnings_;
  // composer_'s warnings followed by clip_warnings_ (rebuilt when asked).
  mutable std::vector<std::string> warnings_;
};

}  // namespace usd
