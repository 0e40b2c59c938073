// The layer data model: a layer's metadata and its prim, attribute and
// relationship specs. No I/O here: usda_parser.h fills a Layer, usda_writer.h
// writes one, layer_registry.h opens and saves files.
//
//   auto layer = usd::Layer::create_anonymous();
//   usd::PrimSpec& car = layer->define_prim(usd::Path::from_string("/World/Car"), "Xform");
//   car.create_attribute("mass", "double").set_default(1200.0);
//
// How the parser fills the model (every spec keeps its fields as an ordered
// list, so metadata nobody modelled survives a load and save):
// - layer metadata: Layer::set_field(key, Value) for every entry; the bare
//   string is the field "comment", `doc` is "documentation", `subLayers` is a
//   std::vector<SubLayer> value under "subLayers". Unknown entries may be kept
//   as Value::raw(text).
// - `def`/`over`/`class` prims: Layer::add_root_prim or PrimSpec::add_child
//   (name, specifier, type name), then PrimSpec::set_field(key, Value) for each
//   metadata entry ("active", "kind", "documentation", "customData", ...).
//   List-op metadata goes through PrimSpec::list_op_field(key) (the op is
//   created empty on first use) and is filled one statement at a time:
//   `prepend references = [...]` fills .prepended, `references = [...]` sets
//   is_explicit and explicit_items. Keys and their list item types:
//   "references"/"payload" ReferenceListOp, "inherits"/"specializes"
//   PathListOp, "apiSchemas" TokenListOp, "variantSets" StringListOp.
//   `variants = { string look = "red" }` is a Dictionary under "variants".
// - `reorder nameChildren = [...]` -> PrimSpec::set_name_children_order,
//   `reorder properties = [...]` -> PrimSpec::set_property_order.
// - attributes: PrimSpec::create_attribute(name, type, {.custom = <keyword
//   present>, .uniform = <keyword present>}); a second declaration of the same
//   name (the `.timeSamples` or `.connect` line) returns the same spec. Then
//   set_default(value) (Value::block() for `None`), set_time_samples(series),
//   connections_mut() for `.connect` lines (list-op prefixes as above), and
//   set_field(key, Value) for metadata ("interpolation", "elementSize",
//   "documentation", "customData", "connectionPaths" excluded).
// - relationships: PrimSpec::create_relationship(name, {.custom, .uniform =
//   <no `varying` keyword>}), then targets_mut() (`rel r = </A>` sets
//   explicit; `prepend rel r = ...` fills .prepended; `rel r` alone authors no
//   targets), set_field for metadata.
// - `variantSet "look" = { "red" (metadata) { ... } }`:
//   PrimSpec::add_variant_set("look").add_variant("red") gives a PrimSpec for
//   the variant body: fill its metadata, properties and children as for a prim.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "usd/detail/spec_pool.h"
#include "usd/path.h"
#include "usd/time_samples.h"
#include "usd/value.h"

namespace usd {

class Layer;
class PrimSpec;

namespace detail {

// The specs of one kind under one owner (children, properties, variant sets,
// variants, root prims): in authored order, with an index by name once there
// are more than a few, so that a file with many siblings loads in linear time
// while a spec with a handful takes no memory for one. Names are unique in a
// list and never change, so the index keys view the specs' own name strings.
template <class Spec>
class NamedSpecs {
 public:
  [[nodiscard]] const std::vector<std::unique_ptr<Spec>>& list() const { return list_; }
  [[nodiscard]] Spec* find(std::string_view name) const {
    if (index_) {
      auto it = index_->find(name);
      return it == index_->end() ? nullptr : it->second;
    }
    for (const auto& spec : list_) {
      if (spec->name() == name) return spec.get();
    }
    return nullptr;
  }
  template <class Derived>
  Derived& add(std::unique_ptr<Derived> spec) {
    Derived& added = *spec;
    // Room for a few at once: most lists stay short, and growing one by one
    // would take an allocation per doubling.
    if (list_.empty()) list_.reserve(kFirstRoom);
    list_.push_back(std::move(spec));
    if (index_) {
      index_->emplace(std::string_view(added.name()), &added);
    } else if (list_.size() > kIndexFrom) {
      index_ = std::make_unique<Index>();
      index_->reserve(list_.size() * 2);
      for (const auto& s : list_) index_->emplace(std::string_view(s->name()), s.get());
    }
    return added;
  }
  bool remove(std::string_view name) {
    const Spec* spec = find(name);
    if (spec == nullptr) return false;
    if (index_) index_->erase(name);
    list_.erase(std::find_if(list_.begin(), list_.end(), [spec](const auto& s) { return s.get() == spec; }));
    return true;
  }
  void clear() {
    index_.reset();
    list_.clear();
  }

 private:
  // Up to this many specs are found by looking at each.
  static constexpr std::size_t kIndexFrom = 16;
  static constexpr std::size_t kFirstRoom = 4;
  using Index = std::unordered_map<std::string_view, Spec*>;
  std::vector<std::unique_ptr<Spec>> list_;
  std::unique_ptr<Index> index_;
};

}  // namespace detail

// One metadata entry of a spec or layer.
struct Field {
  std::string key;
  Value value;
  [[nodiscard]] bool operator==(const Field&) const = default;
};

namespace detail {

// The fields of one spec or layer, in authored order, with an index by key
// once there are more than a few: most specs hold a handful, but a file may
// give one spec many thousands, which then load in linear time.
class FieldList {
 public:
  FieldList() = default;
  FieldList(FieldList&&) noexcept = default;
  FieldList& operator=(FieldList&&) noexcept = default;

  [[nodiscard]] const std::vector<Field>& list() const { return list_; }
  [[nodiscard]] Field* find(std::string_view key);
  [[nodiscard]] const Field* find(std::string_view key) const { return const_cast<FieldList*>(this)->find(key); }
  // Replaces the value of `key` in place, or appends it.
  Field& put(std::string_view key, Value value);
  bool erase(std::string_view key);
  void clear();

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
  };
  // Key to place in the list; keys are copies, as the list's strings move.
  using Index = std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>>;
  static constexpr std::size_t kIndexFrom = 16;
  void rebuild_index();
  std::vector<Field> list_;
  std::unique_ptr<Index> index_;
};

}  // namespace detail

// How a prim spec speaks about its prim.
enum class Specifier : std::uint8_t { def, over, class_ };
// "def", "over", "class".
[[nodiscard]] std::string_view specifier_text(Specifier s);

// Metadata shared by every spec: an ordered field list. Setting an existing
// key replaces its value in place (the order stays), a new key is appended.
// Every change marks the owning layer dirty.
class SpecFields {
 public:
  [[nodiscard]] const std::vector<Field>& fields() const { return fields_.list(); }
  // The value of `key`, or nullptr when it is not authored.
  [[nodiscard]] const Value* field(std::string_view key) const;
  [[nodiscard]] bool has_field(std::string_view key) const { return field(key) != nullptr; }
  // Throws usd::AuthoringError "invalid metadata key: <key>" when `key` is
  // not an identifier (keys are written bare).
  void set_field(std::string_view key, Value value);
  // Removes `key`; false when it was not authored.
  bool clear_field(std::string_view key);

  // Typed views of common fields. A field of another kind reads as absent.
  [[nodiscard]] std::string documentation() const;         // "documentation"; "" when absent
  void set_documentation(std::string text);
  [[nodiscard]] Dictionary custom_data() const;            // "customData"; empty when absent
  void set_custom_data(Dictionary data);

  // The list op under `key`, created empty (and appended to the field list)
  // on first use; the layer is marked dirty. Throws usd::UsdError when the
  // field holds another kind. T is Token, std::string, Path or Reference.
  template <class T>
  ListOp<T>& list_op_field(std::string_view key);
  // The list op under `key`, or an empty one when absent.
  template <class T>
  [[nodiscard]] ListOp<T> list_op(std::string_view key) const;

 protected:
  explicit SpecFields(Layer* layer) : layer_(layer) {}
  ~SpecFields() = default;
  void mark_dirty();
  Layer* layer_;

 private:
  detail::FieldList fields_;
};

// Options for creating a property: `custom` and `uniform` keywords.
struct PropertyOptions {
  bool custom = true;
  bool uniform = false;
};
using AttributeOptions = PropertyOptions;
// Relationships are uniform unless declared `varying rel`.
struct RelationshipOptions {
  bool custom = true;
  bool uniform = true;
};

// An attribute or relationship spec on a prim spec.
class PropertySpec : public SpecFields {
 public:
  virtual ~PropertySpec() = default;
  PropertySpec(const PropertySpec&) = delete;
  PropertySpec& operator=(const PropertySpec&) = delete;

  [[nodiscard]] const std::string& name() const { return *name_; }
  [[nodiscard]] Path path() const;
  [[nodiscard]] PrimSpec& owner() const { return *owner_; }
  [[nodiscard]] bool custom() const { return custom_; }
  void set_custom(bool custom);
  [[nodiscard]] bool uniform() const { return uniform_; }
  void set_uniform(bool uniform);
  [[nodiscard]] virtual bool is_attribute() const = 0;

  // Specs come from the layers' pool (see detail/spec_pool.h).
  static void* operator new(std::size_t bytes) { return detail::pool_allocate(bytes); }
  static void operator delete(void* spec, std::size_t bytes) noexcept { detail::pool_free(spec, bytes); }

 protected:
  PropertySpec(PrimSpec* owner, std::string_view name, PropertyOptions options);

 private:
  PrimSpec* owner_;
  const std::string* name_;  // interned (detail/interned.h)
  bool custom_;
  bool uniform_;
};

// An attribute spec: type name, default value, time samples, connections and
// metadata ("interpolation", "elementSize", "documentation", "customData", ...).
class AttributeSpec final : public PropertySpec {
 public:
  AttributeSpec(PrimSpec* owner, std::string_view name, std::string_view type_name, PropertyOptions options);

  [[nodiscard]] bool is_attribute() const override { return true; }
  // The USDA type name as authored ("double", "point3f[]"), in its modern
  // spelling ("float3" for "Vec3f"); a name USDA does not know is kept as
  // written (see PrimSpec::create_attribute_as_written).
  [[nodiscard]] const std::string& type_name() const { return *type_name_; }

  // nullopt when no default is authored; a Value holding a block for `None`.
  [[nodiscard]] const std::optional<Value>& default_value() const { return default_; }
  // Throws usd::AuthoringError "value of type <t> does not fit attribute
  // <path> of type <type>" when the kind does not fit (a block always fits),
  // and for an asset path that cannot be written (see quote_asset_path). A
  // path fits every type: OpenUSD reads `token x = </A.outputs:out>`.
  void set_default(Value value);
  void clear_default();

  // Ordered by time, held flat (see time_samples.h). Samples may hold blocks.
  [[nodiscard]] const TimeSamples& time_samples() const { return samples_ ? *samples_ : no_samples(); }
  // True when time samples are authored, also an empty set (`{ }`), which
  // is kept and written back. Removing the last sample leaves none authored.
  [[nodiscard]] bool has_time_samples() const { return samples_ != nullptr; }
  // Same check as set_default (a path does not fit); also AuthoringError for
  // a NaN or infinite time.
  void set_time_sample(double time, Value value);
  bool remove_time_sample(double time);
  void clear_time_samples();
  // A whole series at once (parser and bulk writers), replacing the samples;
  // same checks. A TimeSamples::series of plain values is moved in as it is.
  // An empty series authors an empty set of samples.
  void set_time_samples(std::map<double, Value> samples);
  // (A template only so that `set_time_samples({})` still means the map.)
  template <std::same_as<TimeSamples> S>
  void set_time_samples(S samples) {
    assign_time_samples(std::move(samples));
  }

  // `.connect` opinions.
  [[nodiscard]] const PathListOp& connections() const { return connections_ ? *connections_ : no_connections(); }
  PathListOp& connections_mut();

  [[nodiscard]] std::optional<std::string> interpolation() const;  // "interpolation" token
  void set_interpolation(std::string interpolation);
  [[nodiscard]] std::optional<std::int64_t> element_size() const;  // "elementSize"
  void set_element_size(std::int32_t size);

 private:
  void check_fits(const Value& value) const;
  void assign_time_samples(TimeSamples samples);
  static const TimeSamples& no_samples();
  static const PathListOp& no_connections();
  const std::string* type_name_;  // interned
  std::optional<Value> default_;
  // Samples and connections are authored on few attributes: they take room
  // only then (null: none authored).
  std::unique_ptr<TimeSamples> samples_;
  std::unique_ptr<PathListOp> connections_;
};

// A relationship spec: its targets as a list op, and metadata.
class RelationshipSpec final : public PropertySpec {
 public:
  RelationshipSpec(PrimSpec* owner, std::string_view name, RelationshipOptions options);
  [[nodiscard]] bool is_attribute() const override { return false; }
  // Empty when the relationship is only declared (`rel r`); explicit and
  // empty for `rel r = None`.
  [[nodiscard]] const PathListOp& targets() const { return targets_; }
  PathListOp& targets_mut();
  void set_targets(PathListOp targets);

 private:
  PathListOp targets_;
};

class VariantSetSpec;

// A prim spec: specifier, type name, metadata, properties in authored order,
// children in authored order, variant sets. A PrimSpec is owned by its layer
// (root prims), its parent prim spec, or a variant (the variant's body).
// Pointers and references to specs stay valid until that prim spec is removed or
// the layer cleared.
class PrimSpec : public SpecFields {
 public:
  PrimSpec(Layer* layer, PrimSpec* parent, std::string name, Path path, Specifier specifier, std::string type_name);
  PrimSpec(const PrimSpec&) = delete;
  PrimSpec& operator=(const PrimSpec&) = delete;
  // Specs come from the layers' pool (see detail/spec_pool.h).
  static void* operator new(std::size_t bytes) { return detail::pool_allocate(bytes); }
  static void operator delete(void* spec, std::size_t bytes) noexcept { detail::pool_free(spec, bytes); }

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const Path& path() const { return path_; }
  [[nodiscard]] Layer& layer() const { return *layer_; }
  // The parent prim spec; nullptr for a root prim. For a variant body, the
  // prim that holds the variant set.
  [[nodiscard]] PrimSpec* parent() const { return parent_; }
  [[nodiscard]] bool is_variant() const { return path_.text().back() == '}'; }

  [[nodiscard]] Specifier specifier() const { return specifier_; }
  void set_specifier(Specifier specifier);
  [[nodiscard]] const std::string& type_name() const { return *type_name_; }
  // "" clears it. Throws usd::AuthoringError for a name that is not an identifier.
  void set_type_name(std::string type_name);

  // Typed views of common metadata. Absent (nullopt) when not authored.
  [[nodiscard]] std::optional<bool> active() const;          // "active"
  void set_active(bool active);
  [[nodiscard]] std::optional<std::string> kind() const;     // "kind" token
  void set_kind(std::string kind);
  [[nodiscard]] std::optional<bool> instanceable() const;    // "instanceable"
  void set_instanceable(bool instanceable);
  [[nodiscard]] TokenListOp api_schemas() const { return list_op<Token>("apiSchemas"); }
  [[nodiscard]] ReferenceListOp references() const { return list_op<Reference>("references"); }
  [[nodiscard]] ReferenceListOp payloads() const { return list_op<Reference>("payload"); }
  [[nodiscard]] PathListOp inherits() const { return list_op<Path>("inherits"); }
  [[nodiscard]] PathListOp specializes() const { return list_op<Path>("specializes"); }
  [[nodiscard]] StringListOp variant_set_names() const { return list_op<std::string>("variantSets"); }
  // "variants": variant set name -> selected variant name.
  [[nodiscard]] std::map<std::string, std::string> variant_selections() const;
  // Throws usd::AuthoringError for a set name that is not an identifier or a
  // bad variant name.
  void set_variant_selection(std::string_view set, std::string_view variant);

  // Children in authored order.
  [[nodiscard]] const std::vector<std::unique_ptr<PrimSpec>>& children() const { return children_.list(); }
  [[nodiscard]] PrimSpec* child(std::string_view name) const;
  // Adds a child at the end. Throws usd::AuthoringError "invalid prim name:
  // <name>" when `name` is not an identifier, and "prim <path> already exists"
  // when the child exists; "invalid type name: <t>" for a bad type name.
  PrimSpec& add_child(std::string_view name, Specifier specifier, std::string_view type_name = "");
  // Removes a child and everything below it; false when absent.
  bool remove_child(std::string_view name);

  // Properties in authored order.
  [[nodiscard]] const std::vector<std::unique_ptr<PropertySpec>>& properties() const { return properties_.list(); }
  [[nodiscard]] std::vector<std::string> property_names() const;
  [[nodiscard]] PropertySpec* property(std::string_view name) const;
  [[nodiscard]] AttributeSpec* attribute(std::string_view name) const;
  [[nodiscard]] RelationshipSpec* relationship(std::string_view name) const;
  // Creates an attribute at the end, or returns the existing one when it has
  // the same type name (its custom/uniform are left as they are). Throws
  // usd::AuthoringError: "invalid property name: <name>" (not a namespaced
  // identifier), "invalid type name: <type>" (not a USDA type), "property
  // <path> already exists with type <t>" (another type or a relationship).
  AttributeSpec& create_attribute(std::string_view name, std::string_view type_name,
                                  AttributeOptions options = {});
  // The same, but a type name USDA does not know ("flaot[]") is kept as
  // written instead of refused, as OpenUSD keeps it: such an attribute holds
  // only value text read with it (Value::raw) or blocks, and has no value
  // kind. The name must be an identifier (C++-namespaced parts allowed,
  // "Foo::Bar"), optionally followed by "[]" (AuthoringError "invalid type
  // name: <type>" otherwise); a known name
  // behaves as in create_attribute. The parser and flatten use it.
  AttributeSpec& create_attribute_as_written(std::string_view name, std::string_view type_name,
                                             AttributeOptions options = {});
  // Same for a relationship ("property <path> already exists as an attribute").
  RelationshipSpec& create_relationship(std::string_view name, RelationshipOptions options = {});
  bool remove_property(std::string_view name);

  // `reorder nameChildren` / `reorder properties` statements; nullopt when
  // none is authored. Names are checked like child and property names.
  [[nodiscard]] const std::optional<std::vector<std::string>>& name_children_order() const { return child_order_; }
  void set_name_children_order(std::optional<std::vector<std::string>> order);
  [[nodiscard]] const std::optional<std::vector<std::string>>& property_order() const { return property_order_; }
  void set_property_order(std::optional<std::vector<std::string>> order);

  // Variant sets in authored order.
  [[nodiscard]] const std::vector<std::unique_ptr<VariantSetSpec>>& variant_sets() const { return variant_sets_.list(); }
  [[nodiscard]] VariantSetSpec* variant_set(std::string_view name) const;
  // The set named `name`, created at the end when absent. Throws
  // usd::AuthoringError for a name that is not an identifier.
  VariantSetSpec& add_variant_set(std::string_view name);
  bool remove_variant_set(std::string_view name);

 private:
  friend class Layer;
  friend class SpecFields;
  AttributeSpec& add_attribute(std::string_view name, std::string_view type_name, AttributeOptions options);
  PrimSpec* parent_;
  std::string name_;
  Path path_;
  Specifier specifier_;
  const std::string* type_name_;  // interned
  detail::NamedSpecs<PrimSpec> children_;
  detail::NamedSpecs<PropertySpec> properties_;
  detail::NamedSpecs<VariantSetSpec> variant_sets_;
  std::optional<std::vector<std::string>> child_order_;
  std::optional<std::vector<std::string>> property_order_;
};

// A variant set of a prim spec: named variants in authored order, each a
// PrimSpec body at path "/Prim{set=variant}".
class VariantSetSpec {
 public:
  VariantSetSpec(PrimSpec* owner, std::string name) : owner_(owner), name_(std::move(name)) {}
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] PrimSpec& owner() const { return *owner_; }
  [[nodiscard]] const std::vector<std::unique_ptr<PrimSpec>>& variants() const { return variants_.list(); }
  [[nodiscard]] PrimSpec* variant(std::string_view name) const;
  // The body of variant `name`, created at the end when absent. Throws
  // usd::AuthoringError "invalid variant name: <name>".
  PrimSpec& add_variant(std::string_view name);
  bool remove_variant(std::string_view name);

 private:
  PrimSpec* owner_;
  std::string name_;
  detail::NamedSpecs<PrimSpec> variants_;
};

// What a layer file was like when a layer last read or saved it: enough to
// tell that the file changed since. A save renames a new file over the old
// one, so its inode changes; an edit in place changes its size or times.
// Equal stamps mean the layer still matches the file.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The file format a layer was read from (and is saved in): USDA text or the
// binary crate format (.usdc).
enum class FileFormat : std::uint8_t { text, crate };

// A layer: metadata, root prim specs, and the file it belongs to. Held by
// std::shared_ptr; open, save and find through layer_registry.h. This is not
// a stage: nothing here composes sublayers or references.
class Layer : public std::enable_shared_from_this<Layer> {
 public:
  // Use create_anonymous() or layer_registry.h; public only for make_shared.
  struct Key { explicit Key() = default; };
  Layer(Key, std::string identifier);
  ~Layer();
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  // A new empty layer that belongs to no file ("anon:<n>"); save() throws for
  // it, export_to() works.
  [[nodiscard]] static std::shared_ptr<Layer> create_anonymous(std::string_view tag = "");

  // The path it was opened or created with (absolute, normalised), or
  // "anon:<n>" for an anonymous layer.
  [[nodiscard]] const std::string& identifier() const { return identifier_; }
  // The file path; empty for an anonymous layer.
  [[nodiscard]] std::filesystem::path real_path() const;
  [[nodiscard]] bool is_anonymous() const;

  // Layer metadata, ordered as read or authored. Every change marks dirty.
  [[nodiscard]] const std::vector<Field>& fields() const { return fields_.list(); }
  [[nodiscard]] const Value* field(std::string_view key) const;
  // Same key check as SpecFields::set_field.
  void set_field(std::string_view key, Value value);
  bool clear_field(std::string_view key);

  // Typed views: absent fields give nullopt / empty. A set_* of a bad value
  // throws usd::AuthoringError.
  [[nodiscard]] std::optional<std::string> default_prim() const;   // "defaultPrim"
  void set_default_prim(std::string_view name);                    // an identifier; "" clears
  [[nodiscard]] std::vector<std::string> sublayer_paths() const;   // asset paths, stored order
  [[nodiscard]] std::vector<SubLayer> sublayers() const;           // with offsets
  void set_sublayer_paths(const std::vector<std::string>& paths);  // offsets reset to identity
  void set_sublayers(std::vector<SubLayer> sublayers);
  [[nodiscard]] std::optional<double> time_codes_per_second() const;
  void set_time_codes_per_second(double v);
  [[nodiscard]] std::optional<double> frames_per_second() const;
  void set_frames_per_second(double v);
  [[nodiscard]] std::optional<double> start_time_code() const;
  void set_start_time_code(double v);
  [[nodiscard]] std::optional<double> end_time_code() const;
  void set_end_time_code(double v);
  [[nodiscard]] std::optional<std::string> up_axis() const;       // "upAxis" token
  void set_up_axis(std::string_view axis);                        // "Y" or "Z"
  [[nodiscard]] std::optional<double> meters_per_unit() const;
  void set_meters_per_unit(double v);
  [[nodiscard]] std::string documentation() const;                // "documentation"
  void set_documentation(std::string text);
  [[nodiscard]] std::string comment() const;                      // the bare string
  void set_comment(std::string text);
  [[nodiscard]] Dictionary custom_layer_data() const;             // "customLayerData"
  void set_custom_layer_data(Dictionary data);

  // Root prim specs in authored order.
  [[nodiscard]] const std::vector<std::unique_ptr<PrimSpec>>& root_prims() const { return root_prims_.list(); }
  // Adds a root prim spec (same checks and errors as PrimSpec::add_child).
  PrimSpec& add_root_prim(std::string_view name, Specifier specifier, std::string_view type_name = "");
  // The spec at an absolute prim path (variant selections allowed:
  // "/A{v=x}B"); nullptr when absent or when the path is not a prim path.
  [[nodiscard]] PrimSpec* prim_at_path(const Path& path) const;
  // The property spec at "/A/B.c"; nullptr when absent.
  [[nodiscard]] PropertySpec* property_at_path(const Path& path) const;
  // The spec at `path`, made `def` with `type_name` (a non-empty type name
  // replaces the old one); missing parents are created as `over`. Throws
  // usd::AuthoringError for a path that is not an absolute prim path.
  PrimSpec& define_prim(const Path& path, std::string_view type_name = "");
  // The spec at `path`, created as `over` (parents too) when absent; an
  // existing spec is returned unchanged.
  PrimSpec& override_prim(const Path& path);
  // Removes the prim spec at `path` and everything below it; false when absent.
  bool remove_prim(const Path& path);

  // `reorder rootPrims = [...]`; nullopt when not authored.
  [[nodiscard]] const std::optional<std::vector<std::string>>& root_prim_order() const { return root_order_; }
  void set_root_prim_order(std::optional<std::vector<std::string>> order);

  // Removes every prim and every metadata field; marks dirty.
  void clear();
  // True when changed since it was opened, created or last saved.
  [[nodiscard]] bool dirty() const { return dirty_; }
  void mark_dirty() { dirty_ = true; }
  // Marks the layer as matching its file (the parser's caller and save() use it).
  void mark_clean() { dirty_ = false; }

  // Files (layer_registry.cpp). save(): writes the layer to its file when
  // dirty, as write_file_atomically does (a temporary file beside it, synced,
  // renamed over it; through a link; into a device); does nothing when clean. Throws usd::UsdError naming the file on failure (the old file
  // is left untouched), and for an anonymous layer.
  void save();
  // Writes the layer to `path` (same atomic write) whether dirty or not; the
  // layer keeps its identifier and dirty state. Throws usd::UsdError on failure.
  void export_to(const std::filesystem::path& path) const;
  // Re-reads the file, dropping unsaved changes. Throws like find_or_open.
  void reload();
  // The stamp of the file as this layer last read or saved it; nullopt for
  // an anonymous layer, a layer never read or saved, and a file that is not
  // a regular file (a device or FIFO).
  [[nodiscard]] const std::optional<FileStamp>& file_stamp() const { return file_stamp_; }
  // The format of the file this layer was read from; text for a new layer.
  [[nodiscard]] FileFormat file_format() const { return file_format_; }
  void set_file_format(FileFormat format) { file_format_ = format; }
  // find_or_open_layer (layer_registry.h) under its member name.
  [[nodiscard]] static std::shared_ptr<Layer> find_or_open(const std::filesystem::path& path);

 private:
  std::string identifier_;
  detail::FieldList fields_;
  detail::NamedSpecs<PrimSpec> root_prims_;
  std::optional<std::vector<std::string>> root_order_;
  // Records the stamp of the file it reads (layer_registry.h).
  friend std::shared_ptr<Layer> find_or_open_layer(const std::filesystem::path& path);
  friend std::shared_ptr<Layer> find_or_open_layer_or_stream(const std::filesystem::path& path);

  bool dirty_ = false;
  FileFormat file_format_ = FileFormat::text;
  std::optional<FileStamp> file_stamp_;
};

}  // namespace usd
