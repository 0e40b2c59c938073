// Stage::flatten: the composed stage written out as one layer.
#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "usd/errors.h"
#include "usd/layer_registry.h"
#include "usd/stage.h"

namespace usd {

namespace {

// Composition arcs and variants are resolved (or not modelled) by the stage;
// a flattened layer carries none of them.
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

// An asset path made absolute through the layer that authored it, so that
// the flattened layer finds the same file from wherever it is saved. Paths
// of anonymous layers (no folder to anchor to), URIs and empty paths stay.
std::string anchored_path(const std::string& path, const Layer& author) {
  if (path.empty() || author.is_anonymous() || has_uri_scheme(path)) return path;
  return anchor_asset_path(author, path);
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

using SpecsAtSites = std::vector<PrimIndex::SpecAtSite>;

void flatten_attribute(const SpecsAtSites& stack, const std::vector<AttributeOpinion>& opinions,
                       PrimSpec& into) {
  const AttributeSpec& def = *opinions.front().spec;
  AttributeSpec& attr = into.create_attribute_as_written(
      def.name(), def.type_name(), AttributeOptions{.custom = def.custom(), .uniform = def.uniform()});
  std::vector<const AttributeSpec*> specs;
  std::vector<LayerOffset> offsets;
  for (const AttributeOpinion& o : opinions) {
    specs.push_back(o.spec);
    offsets.push_back(o.offset);
  }
  copy_fields(specs, offsets, attr);
  // Opinions of weaker specs authored with another type cannot be stored
  // under the composed type; they are left out. A path default is kept
  // whatever the type, as it was read.
  for (const AttributeOpinion& o : opinions) {
    if (const auto& v = o.spec->default_value()) {
      if (v->fits_type(def.type_name()) || v->holds<Path>()) {
        attr.set_default(for_flatten(*v, layer_of(*o.spec), o.offset));
        break;
      }
    }
  }
  // The deciding samples, written at the stage times they compose to.
  const AttributeSpec* source = value_source(specs);
  if (source && !source->time_samples().empty() && source->type_name() == def.type_name()) {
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
  if (auto connections = compose_paths(props, [](const PropertySpec& p) -> const PathListOp& {
        return static_cast<const AttributeSpec&>(p).connections();
      })) {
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
  RelationshipSpec& rel =
      into.create_relationship(name, RelationshipOptions{.custom = false, .uniform = specs.front()->uniform()});
  copy_fields(specs, offsets, rel);
  if (auto targets = compose_paths(props, [](const PropertySpec& p) -> const PathListOp& {
        return static_cast<const RelationshipSpec&>(p).targets();
      })) {
    rel.set_targets(std::move(*targets));
  }
}

using IndexOf = std::function<const PrimIndex&(const Prim&)>;

void flatten_prim(const Prim& prim, const IndexOf& index_of, PrimSpec* parent, Layer& out) {
  PrimSpec& spec = parent ? parent->add_child(prim.name(), prim.specifier(), prim.type_name())
                          : out.add_root_prim(prim.name(), prim.specifier(), prim.type_name());
  const SpecsAtSites at_sites = index_of(prim).specs_at_sites();
  std::vector<const PrimSpec*> stack;
  std::vector<LayerOffset> offsets;
  for (const auto& s : at_sites) {
    stack.push_back(s.spec);
    offsets.push_back(s.offset);
  }
  copy_fields(stack, offsets, spec);
  for (const PrimSpec* s : stack) {
    if (s->property_order()) {
      spec.set_property_order(s->property_order());
      break;
    }
  }
  // OpenUSD writes a relationship without `custom`, the reorder statements
  // as authored, and the properties in name order (the reorder applies when
  // the flattened layer is read).
  for (const PrimSpec* s : stack) {
    if (s->name_children_order()) {
      spec.set_name_children_order(s->name_children_order());
      break;
    }
  }
  std::vector<std::string> names = compose_property_names(stack, false);
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return dictionary_less(a, b); });
  for (const std::string& name : names) {
    std::vector<AttributeOpinion> attr = attribute_opinions(at_sites, name);
    if (!attr.empty()) {
      flatten_attribute(at_sites, attr, spec);
    } else {
      flatten_relationship(at_sites, name, spec);
    }
  }
  for (const Prim& child : prim.all_children()) flatten_prim(child, index_of, &spec, out);
}

}  // namespace

std::shared_ptr<Layer> Stage::flatten() const {
  std::shared_ptr<Layer> out = Layer::create_anonymous("flatten");
  const std::shared_ptr<Layer> root = root_layer();
  for (const Field& f : root->fields()) {
    if (f.key != "subLayers") out->set_field(f.key, anchored(f.value, *root));
  }
  // OpenUSD marks a flattened layer the same way: the root's doc is kept and
  // the line naming the root follows it after a blank line.
  std::string doc = root->documentation();
  if (!doc.empty()) doc += "\n\n";
  out->set_documentation(doc + "Generated from Composed Stage of root layer " + root->identifier() + "\n");
  const IndexOf index_of = [](const Prim& p) -> const PrimIndex& { return p.data().index; };
  for (const Prim& prim : pseudo_root().all_children()) flatten_prim(prim, index_of, nullptr, *out);
  return out;
}

}  // namespace usd
