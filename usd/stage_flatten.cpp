// Stage::flatten: the composed stage written out as one layer.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "usd/asset_resolution.h"
#include "usd/errors.h"
#include "usd/layer_registry.h"
#include "usd/stage.h"
#include "usd/type_name.h"

namespace usd {

namespace {

// Composition arcs and variants are resolved (or not modelled) by the stage;
// a flattened layer carries none of them. Layer relocates are applied by the
// flatten (see Relocations), so they are not copied either.
bool is_arc_field(std::string_view key) {
  return key == "references" || key == "payload" || key == "inherits" || key == "specializes" ||
         key == "variantSets" || key == "variants";
}

// `weaker` under `stronger`, key by key; nested dictionaries merge too, as
// dictionary-valued metadata composes in OpenUSD.
Dictionary merge_dictionaries(const Dictionary& stronger, const Dictionary& weaker) {
  Dictionary out = stronger;
  for (const DictEntry& e : weaker.entries) {
    const Value* mine = out.find(e.key);
    if (!mine) {
      out.set(e.key, e.value);
    } else if (mine->holds<Dictionary>() && e.value.holds<Dictionary>()) {
      out.set(e.key, Value(merge_dictionaries(mine->get<Dictionary>(), e.value.get<Dictionary>())));
    }
  }
  return out;
}

const Layer& layer_of(const PrimSpec& spec) { return spec.layer(); }
const Layer& layer_of(const PropertySpec& spec) { return spec.owner().layer(); }

bool has_uri_scheme(std::string_view path) {
  const std::size_t colon = path.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view scheme = path.substr(0, colon);
  return std::isalpha(static_cast<unsigned char>(scheme[0])) &&
         std::all_of(scheme.begin(), scheme.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
         });
}

// An asset path anchored through the layer that authored it, as OpenUSD's
// default resolver makes its identifier (asset_identifier), so that the
// flattened layer finds the same file from wherever it is saved; a search
// path with nothing at its anchored place stays as written. Paths of
// anonymous layers (no folder to anchor to), URIs and empty paths stay.
std::string anchored_path(const std::string& path, const Layer& author) {
  if (path.empty() || author.is_anonymous() || has_uri_scheme(path)) return path;
  return asset_identifier(author, path);
}

Value anchored(const Value& value, const Layer& author) {
  if (value.holds<AssetPath>()) return Value(AssetPath{anchored_path(value.get<AssetPath>().path, author)});
  if (value.holds<std::vector<AssetPath>>()) {
    std::vector<AssetPath> paths = value.get<std::vector<AssetPath>>();
    for (AssetPath& a : paths) a.path = anchored_path(a.path, author);
    return Value::make(std::move(paths));
  }
  if (value.holds<Dictionary>()) {
    Dictionary d = value.get<Dictionary>();
    for (DictEntry& e : d.entries) e.value = anchored(e.value, author);
    return Value(std::move(d));
  }
  return value;
}

// A value authored in `author`, as the flattened layer holds it: its time
// codes in stage time, its asset paths anchored.
Value for_flatten(const Value& value, const Layer& author, const LayerOffset& offset) {
  // Most values (big arrays among them) hold neither: one copy only.
  if (!value.holds<TimeCode>() && !value.holds<std::vector<TimeCode>>() && !value.holds<AssetPath>() &&
      !value.holds<std::vector<AssetPath>>() && !value.holds<Dictionary>()) {
    return value;
  }
  return anchored(retime_value(value, offset), author);
}

// The composed metadata of specs (strongest first, each with the map from
// its layer's time codes to the stage's): for each key the strongest opinion,
// dictionaries merged, apiSchemas composed into one explicit list. Keys keep
// the order in which the strongest specs hold them.
template <class Spec>
void copy_fields(const std::vector<const Spec*>& specs, const std::vector<LayerOffset>& offsets, SpecFields& into) {
  std::vector<std::string> keys;
  std::set<std::string> seen;
  for (const Spec* spec : specs) {
    for (const Field& f : spec->fields()) {
      if (!is_arc_field(f.key) && seen.insert(f.key).second) keys.push_back(f.key);
    }
  }
  for (const std::string& key : keys) {
    if (key == "apiSchemas") {
      std::vector<Token> composed;
      for (auto it = specs.rbegin(); it != specs.rend(); ++it) composed = (*it)->template list_op<Token>(key).apply_to(std::move(composed));
      TokenListOp op;
      op.is_explicit = true;
      op.explicit_items = std::move(composed);
      into.list_op_field<Token>(key) = std::move(op);
      continue;
    }
    std::optional<Value> value;
    for (std::size_t i = 0; i < specs.size(); ++i) {
      const Value* authored = specs[i]->field(key);
      if (!authored) continue;
      const Value v = for_flatten(*authored, layer_of(*specs[i]), offsets[i]);
      if (!value) {
        value = v;
        if (!v.template holds<Dictionary>()) break;
      } else if (v.template holds<Dictionary>()) {
        value = Value(merge_dictionaries(value->template get<Dictionary>(), v.template get<Dictionary>()));
      }
    }
    into.set_field(key, std::move(*value));
  }
}

// A path authored in a spec, in the stage's namespace: mapped through every
// arc that brings the spec in (the referenced prim's namespace moves under
// the referencing prim, a class's under the instance). Paths no arc maps
// are left out, as OpenUSD leaves them out.
using PathMapping = PrimIndex::PathMapping;

PathListOp map_list_op(PathListOp op, const PathMapping& mapping) {
  for (auto* list : {&op.explicit_items, &op.added, &op.prepended, &op.appended, &op.deleted, &op.ordered}) {
    std::vector<Path> mapped;
    for (const Path& p : *list) {
      if (std::optional<Path> m = mapping.map(p)) mapped.push_back(std::move(*m));
    }
    *list = std::move(mapped);
  }
  return op;
}

// A property spec with the mapping of the prim spec that holds it.
struct PropertyAtSite {
  const PropertySpec* spec;
  PathMapping site;
};

// The path list ops of `specs` (strongest first) composed into one explicit
// list in the stage's namespace; nullopt when none is authored.
template <class Get>
std::optional<PathListOp> compose_paths(const std::vector<PropertyAtSite>& specs, Get get) {
  std::vector<Path> items;
  bool any = false;
  for (auto it = specs.rbegin(); it != specs.rend(); ++it) {
    const PathListOp& op = get(*it->spec);
    if (op.empty()) continue;
    any = true;
    items = map_list_op(op, it->site).apply_to(std::move(items));
  }
  if (!any) return std::nullopt;
  PathListOp out;
  out.is_explicit = true;
  out.explicit_items = std::move(items);
  return out;
}

// A number converted to the numeric kind `kind`; nullopt for another kind
// or a number the kind cannot hold. Reals become integers toward zero, as
// the text form of a real reads back under an integer type.
template <class From>
std::optional<Value> number_as(From from, ValueKind kind) {
  const auto in_range = [&](auto lowest, auto highest) {
    const auto v = static_cast<long double>(from);
    return v == v && v >= static_cast<long double>(lowest) && v <= static_cast<long double>(highest);
  };
  switch (kind) {
    case ValueKind::kUChar:
      if (!in_range(0, 255)) return std::nullopt;
      return Value::make(static_cast<std::uint8_t>(from));
    case ValueKind::kInt:
      if (!in_range(INT32_MIN, INT32_MAX)) return std::nullopt;
      return Value::make(static_cast<std::int32_t>(from));
    case ValueKind::kUInt:
      if (!in_range(0, UINT32_MAX)) return std::nullopt;
      return Value::make(static_cast<std::uint32_t>(from));
    case ValueKind::kInt64:
      if (!in_range(INT64_MIN, INT64_MAX)) return std::nullopt;
      return Value::make(static_cast<std::int64_t>(from));
    case ValueKind::kUInt64:
      if (!in_range(0, UINT64_MAX)) return std::nullopt;
      return Value::make(static_cast<std::uint64_t>(from));
    case ValueKind::kHalf: return Value::make(Half::from_float(static_cast<float>(from)));
    case ValueKind::kFloat: return Value::make(static_cast<float>(from));
    case ValueKind::kDouble: return Value::make(static_cast<double>(from));
    default: return std::nullopt;
  }
}

template <class T>
constexpr bool kIsNumber = !std::is_same_v<T, bool> && (std::is_arithmetic_v<T> || std::is_same_v<T, Half>);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
auto number_of(const T& v) {
  if constexpr (std::is_same_v<T, Half>) {
    return v.value;
  } else {
    return v;
  }
}

// `value` as an attribute of type `type` holds it, as OpenUSD writes a value
// under the type the schema gives the attribute: unchanged when it fits
// (roles aside: a float3[] value fits point3f[]), a number or array of
// numbers of another numeric kind converted (a float radius under double);
// nullopt when the type cannot hold it.
std::optional<Value> as_type(const Value& value, std::string_view type) {
  if (value.fits_type(type) || value.holds<Path>()) return value;
  const std::optional<TypeInfo> info = find_type_name(type);
  if (!info) return std::nullopt;
  return value.visit([&](const auto& v) -> std::optional<Value> {
    using V = std::decay_t<decltype(v)>;
    if constexpr (kIsNumber<V>) {
      if (info->is_array) return std::nullopt;
      return number_as(number_of(v), info->kind);
    } else if constexpr (IsVector<V>::value) {
      using E = typename V::value_type;
      if constexpr (kIsNumber<E>) {
        if (!info->is_array) return std::nullopt;
        // One element tells which kind the array becomes.
        const std::optional<Value> probe = number_as(0, info->kind);
        if (!probe) return std::nullopt;
        return probe->visit([&](const auto& p) -> std::optional<Value> {
          using T = std::decay_t<decltype(p)>;
          if constexpr (kIsNumber<T>) {
            std::vector<T> out;
            out.reserve(v.size());
            for (const E& e : v) {
              std::optional<Value> one = number_as(number_of(e), info->kind);
              if (!one) return std::nullopt;
              out.push_back(one->template get<T>());
            }
            return Value::make(std::move(out));
          } else {
            return std::nullopt;
          }
        });
      } else {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  });
}

using SpecsAtSites = std::vector<PrimIndex::SpecAtSite>;

// `schema` is the prim's schema's definition of the attribute (nullptr when
// none): it decides the type name and variability, as OpenUSD takes them
// from the prim definition; otherwise the strongest spec does.
void flatten_attribute(const SpecsAtSites& stack, const std::vector<AttributeOpinion>& opinions,
                       const SchemaAttribute* schema, PrimSpec& into) {
  const AttributeSpec& def = *opinions.front().spec;
  const std::string& type = schema ? schema->type_name : def.type_name();
  // `custom` in any spec makes the attribute custom, as OpenUSD flattens it
  // (a referenced `custom double` under a plain stronger opinion stays custom).
  const bool custom = std::any_of(opinions.begin(), opinions.end(),
                                  [](const AttributeOpinion& o) { return o.spec->custom(); });
  const AttributeOptions options = schema ? AttributeOptions{.custom = false, .uniform = schema->uniform}
                                          : AttributeOptions{.custom = custom, .uniform = def.uniform()};
  AttributeSpec& attr = into.create_attribute_as_written(def.name(), type, options);
  std::vector<const AttributeSpec*> specs;
  std::vector<LayerOffset> offsets;
  for (const AttributeOpinion& o : opinions) {
    specs.push_back(o.spec);
    offsets.push_back(o.offset);
  }
  copy_fields(specs, offsets, attr);
  // Opinions authored with another type are converted when the type can
  // hold them (a float under a double); those it cannot hold are left out.
  // A path default is kept whatever the type, as it was read.
  for (const AttributeOpinion& o : opinions) {
    if (const auto& v = o.spec->default_value()) {
      if (std::optional<Value> held = as_type(*v, type)) {
        // A blocked default reads as the schema's fallback, and OpenUSD
        // writes what it reads.
        const bool blocked = held->is_block() && schema && schema->fallback;
        attr.set_default(blocked ? *schema->fallback : for_flatten(*held, layer_of(*o.spec), o.offset));
        break;
      }
    }
  }
  // The deciding samples, written at the stage times they compose to.
  const AttributeSpec* source = value_source(specs);
  if (source && !source->time_samples().empty() && source->type_name() != type) {
    // Samples authored with another type: each converted, or none written.
    const auto at = static_cast<std::size_t>(std::find(specs.begin(), specs.end(), source) - specs.begin());
    const TimeSamples& from = source->time_samples();
    std::map<double, Value> samples;
    bool all = true;
    for (std::size_t i = 0; i < from.size() && all; ++i) {
      std::optional<Value> held = as_type(from.value(i), type);
      all = held.has_value();
      if (all) samples.emplace(offsets[at].apply(from.times()[i]), for_flatten(*held, layer_of(*source), offsets[at]));
    }
    if (all) attr.set_time_samples(std::move(samples));
  } else if (source && !source->time_samples().empty()) {
    const auto at = static_cast<std::size_t>(std::find(specs.begin(), specs.end(), source) - specs.begin());
    const LayerOffset offset = offsets[at];
    const TimeSamples& from = source->time_samples();
    std::vector<double> times;
    times.reserve(from.size());
    for (double t : from.times()) times.push_back(offset.apply(t));
    TimeSamples samples;
    std::visit(
        [&](const auto& values) {
          using V = typename std::decay_t<decltype(values)>::value_type;
          if constexpr (!std::is_same_v<V, Value> && !std::is_same_v<V, TimeCode>) {
            // A plain series holds no time codes or asset paths: its values
            // stay as they are.
            samples = TimeSamples::series(std::move(times), values, from.role());
          } else {
            std::vector<Value> flat;
            flat.reserve(from.size());
            for (std::size_t i = 0; i < from.size(); ++i) {
              flat.push_back(for_flatten(from.value(i), layer_of(*source), offset));
            }
            samples = TimeSamples::series(std::move(times), std::move(flat));
          }
        },
        from.values());
    attr.set_time_samples(std::move(samples));
  }
  std::vector<PropertyAtSite> props;
  for (const auto& [spec, site, offset] : stack) {
    if (const AttributeSpec* a = spec->attribute(def.name())) props.push_back(PropertyAtSite{a, site});
  }
  // As for relationship targets: connections that all fall away leave no
  // connection value.
  if (auto connections = compose_paths(props, [](const PropertySpec& p) -> const PathListOp& {
        return static_cast<const AttributeSpec&>(p).connections();
      });
      connections && !connections->explicit_items.empty()) {
    attr.connections_mut() = std::move(*connections);
  }
}

void flatten_relationship(const SpecsAtSites& stack, const std::string& name, PrimSpec& into) {
  std::vector<const RelationshipSpec*> specs;
  std::vector<LayerOffset> offsets;
  std::vector<PropertyAtSite> props;
  for (const auto& [spec, site, offset] : stack) {
    if (const RelationshipSpec* rel = spec->relationship(name)) {
      specs.push_back(rel);
      offsets.push_back(offset);
      props.push_back(PropertyAtSite{rel, site});
    }
  }
  if (specs.empty()) return;
  // OpenUSD writes a flattened relationship `custom` as its weakest spec
  // has it: a referenced `custom rel` under a plain `add rel` stays custom,
  // a `custom rel` over plain ones that classes bring is written plain.
  RelationshipSpec& rel = into.create_relationship(
      name, RelationshipOptions{.custom = specs.back()->custom(), .uniform = specs.front()->uniform()});
  copy_fields(specs, offsets, rel);
  // Targets that all fall away (deleted, or outside what an arc maps) leave the relationship without a value, as
  // OpenUSD writes it: `rel x`, not `rel x = None`.
  if (auto targets = compose_paths(props, [](const PropertySpec& p) -> const PathListOp& {
        return static_cast<const RelationshipSpec&>(p).targets();
      });
      targets && !targets->explicit_items.empty()) {
    rel.set_targets(std::move(*targets));
  }
}

using IndexOf = std::function<const PrimIndex&(const Prim&)>;

// The layer relocates of the root layer stack, applied by the flatten: the
// prim at `source` (and its subtree) is written at `target`; an empty target
// deletes it. The strongest layer's entry for a source wins.
struct Relocation {
  Path source;
  Path target;
};

// The pairs of a `relocates` value as the parser keeps it: the text
// "{</a>: </b>, </c>: <>}". Pairs that are not absolute prim paths are skipped.
std::vector<Relocation> parse_relocates(const Value& value) {
  std::vector<Relocation> out;
  if (!value.holds<RawText>()) return out;
  const std::string& text = value.get<RawText>().text;
  std::vector<std::string> paths;
  for (std::size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at)) {
    const std::size_t end = text.find('>', at);
    if (end == std::string::npos) break;
    paths.push_back(text.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  for (std::size_t i = 0; i + 1 < paths.size(); i += 2) {
    try {
      Path source = Path::from_string(paths[i]);
      Path target = paths[i + 1].empty() ? Path() : Path::from_string(paths[i + 1]);
      const auto usable = [](const Path& p) { return p.is_absolute() && p.is_prim_path() && !p.is_absolute_root(); };
      if (!usable(source) || (!target.empty() && !usable(target))) continue;
      out.push_back(Relocation{std::move(source), std::move(target)});
    } catch (const UsdError&) {
      // Not a path: nothing to apply.
    }
  }
  return out;
}

class Relocations {
 public:
  explicit Relocations(const std::vector<std::shared_ptr<Layer>>& layers) {
    for (const auto& layer : layers) {
      const Value* value = layer->field("relocates");
      if (!value) continue;
      for (Relocation& r : parse_relocates(*value)) {
        if (!from(r.source)) list_.push_back(std::move(r));
      }
    }
  }
  [[nodiscard]] bool empty() const { return list_.empty(); }
  // The relocation moving the prim at stage path `path`; nullptr when none.
  [[nodiscard]] const Relocation* from(const Path& path) const {
    for (const Relocation& r : list_) {
      if (r.source == path) return &r;
    }
    return nullptr;
  }
  // The relocation whose target is `path`; nullptr when none.
  [[nodiscard]] const Relocation* to(const Path& path) const {
    for (const Relocation& r : list_) {
      if (!r.target.empty() && r.target == path) return &r;
    }
    return nullptr;
  }
  // Relocations whose target is a child of `parent`, in their order.
  [[nodiscard]] std::vector<const Relocation*> into(const Path& parent) const {
    std::vector<const Relocation*> out;
    for (const Relocation& r : list_) {
      if (!r.target.empty() && r.target.parent() == parent) out.push_back(&r);
    }
    return out;
  }
  // `path` (a prim or property path in the stage's namespace) where the
  // relocations put it.
  [[nodiscard]] Path map(const Path& path) const {
    for (const Relocation& r : list_) {
      if (!r.target.empty() && path.has_prefix(r.source)) return path.replace_prefix(r.source, r.target);
    }
    return path;
  }

 private:
  std::vector<Relocation> list_;
};

struct FlattenContext {
  IndexOf index_of;
  const Stage& stage;
  const Relocations& relocations;
  Layer& out;
};

// The spec `prim` is written into: a new child `name` of `parent` (a root
// prim when null), or the one already there when a relocated prim meets the
// prim authored at its target; the stronger prim written later gives its
// specifier (def wins) and type name.
PrimSpec& spec_for(const Prim& prim, std::string_view name, PrimSpec* parent, Layer& out) {
  PrimSpec* have = parent ? parent->child(name) : out.prim_at_path(Path::absolute_root().append_child(name));
  if (!have) {
    return parent ? parent->add_child(name, prim.specifier(), prim.type_name())
                  : out.add_root_prim(name, prim.specifier(), prim.type_name());
  }
  if (prim.specifier() == Specifier::def) have->set_specifier(Specifier::def);
  if (!prim.type_name().empty()) have->set_type_name(prim.type_name());
  return *have;
}

void flatten_prim(const Prim& prim, std::string_view name, PrimSpec* parent, const FlattenContext& ctx) {
  // An inactive prim is left out with its subtree (which is not on the
  // stage), as OpenUSD's flatten leaves it out.
  if (!prim.is_active()) return;
  PrimSpec& spec = spec_for(prim, name, parent, ctx.out);
  const SpecsAtSites at_sites = ctx.index_of(prim).specs_at_sites();
  std::vector<const PrimSpec*> stack;
  std::vector<LayerOffset> offsets;
  for (const auto& s : at_sites) {
    stack.push_back(s.spec);
    offsets.push_back(s.offset);
  }
  copy_fields(stack, offsets, spec);
  // The strongest `reorder properties` and `reorder nameChildren` are kept
  // as statements, as OpenUSD keeps them; children are written in composed
  // order, properties in dictionary order (the statement orders them when
  // the layer is read).
  for (const PrimSpec* s : stack) {
    if (s->property_order()) {
      spec.set_property_order(s->property_order());
      break;
    }
  }
  for (const PrimSpec* s : stack) {
    if (s->name_children_order()) {
      spec.set_name_children_order(s->name_children_order());
      break;
    }
  }
  const std::string type_name = prim.type_name();
  const PrimDefinition* definition = type_name.empty() ? nullptr : find_prim_definition(type_name);
  std::vector<std::string> names = compose_property_names(stack, false);
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return dictionary_less(a, b); });
  for (const std::string& prop : names) {
    // Written over a relocated prim's spec, the stronger property replaces it.
    spec.remove_property(prop);
    std::vector<AttributeOpinion> attr = attribute_opinions(at_sites, prop);
    if (!attr.empty()) {
      flatten_attribute(at_sites, attr, definition ? definition->attribute(prop) : nullptr, spec);
    } else {
      flatten_relationship(at_sites, prop, spec);
    }
  }
  for (const Prim& child : prim.all_children()) {
    // A relocation's source is written at its target (or not at all); the
    // prim authored at a target is written there after the relocated one.
    if (ctx.relocations.from(child.path()) || ctx.relocations.to(spec.path().append_child(child.name()))) continue;
    flatten_prim(child, child.name(), &spec, ctx);
  }
  for (const Relocation* r : ctx.relocations.into(spec.path())) {
    const Prim source = ctx.stage.prim_at_path(r->source);
    const Prim at_target = ctx.stage.prim_at_path(r->target);
    if (source) flatten_prim(source, r->target.name(), &spec, ctx);
    if (at_target) flatten_prim(at_target, r->target.name(), &spec, ctx);
  }
}

// Relationship targets and connections moved with the prims they name.
void map_relocated_paths(PrimSpec& spec, const Relocations& relocations) {
  const auto map_op = [&](PathListOp op) {
    for (auto* list : {&op.explicit_items, &op.added, &op.prepended, &op.appended, &op.deleted, &op.ordered}) {
      for (Path& p : *list) p = relocations.map(p);
    }
    return op;
  };
  for (const auto& prop : spec.properties()) {
    if (!prop->is_attribute()) {
      auto& rel = static_cast<RelationshipSpec&>(*prop);
      if (!rel.targets().empty()) rel.set_targets(map_op(rel.targets()));
    } else {
      auto& attr = static_cast<AttributeSpec&>(*prop);
      if (!attr.connections().empty()) attr.connections_mut() = map_op(attr.connections());
    }
  }
  for (const auto& child : spec.children()) map_relocated_paths(*child, relocations);
}

}  // namespace

std::shared_ptr<Layer> Stage::flatten() const {
  std::shared_ptr<Layer> out = Layer::create_anonymous("flatten");
  const std::shared_ptr<Layer> root = root_layer();
  for (const Field& f : root->fields()) {
    if (f.key != "subLayers" && f.key != "relocates") out->set_field(f.key, anchored(f.value, *root));
  }
  // OpenUSD marks a flattened layer the same way: the root's doc is kept and
  // the line naming the root follows it after a blank line.
  std::string doc = root->documentation();
  if (!doc.empty()) doc += "\n\n";
  out->set_documentation(doc + "Generated from Composed Stage of root layer " + root->identifier() + "\n");
  const Relocations relocations(layer_stack());
  const FlattenContext ctx{[](const Prim& p) -> const PrimIndex& { return p.data().index; }, *this, relocations,
                           *out};
  for (const Prim& prim : pseudo_root().all_children()) {
    if (relocations.from(prim.path()) || relocations.to(prim.path())) continue;
    flatten_prim(prim, prim.name(), nullptr, ctx);
  }
  for (const Relocation* r : relocations.into(Path::absolute_root())) {
    if (const Prim source = prim_at_path(r->source)) flatten_prim(source, r->target.name(), nullptr, ctx);
    if (const Prim at_target = prim_at_path(r->target)) flatten_prim(at_target, r->target.name(), nullptr, ctx);
  }
  if (!relocations.empty()) {
    for (const auto& prim : out->root_prims()) map_relocated_paths(*prim, relocations);
  }
  return out;
}

}  // namespace usd
