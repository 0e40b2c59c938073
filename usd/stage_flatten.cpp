// Stage::flatten: the composed stage written out as one layer.
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "usd/errors.h"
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

// The composed metadata of specs (strongest first): for each key the
// strongest opinion, dictionaries merged, apiSchemas composed into one
// explicit list. Keys keep the order in which the strongest specs hold them.
template <class Spec>
void copy_fields(const std::vector<const Spec*>& specs, SpecFields& into) {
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
    for (const Spec* spec : specs) {
      const Value* v = spec->field(key);
      if (!v) continue;
      if (!value) {
        value = *v;
        if (!v->template holds<Dictionary>()) break;
      } else if (v->template holds<Dictionary>()) {
        value = Value(merge_dictionaries(value->template get<Dictionary>(), v->template get<Dictionary>()));
      }
    }
    into.set_field(key, std::move(*value));
  }
}

// A path authored at `site` of a referenced layer stack, in the stage's
// namespace: the part under the site moves under the prim. Paths outside the
// site (and relative ones) stay as written.
Path map_to_stage(const Path& path, const Path& site, const Path& prim_path) {
  if (!path.is_absolute() || site == prim_path || !path.has_prefix(site)) return path;
  return path.replace_prefix(site, prim_path);
}

PathListOp map_list_op(PathListOp op, const Path& site, const Path& prim_path) {
  for (auto* list : {&op.explicit_items, &op.added, &op.prepended, &op.appended, &op.deleted, &op.ordered}) {
    for (Path& p : *list) p = map_to_stage(p, site, prim_path);
  }
  return op;
}

// A property spec with the site of the prim spec that holds it.
struct PropertyAtSite {
  const PropertySpec* spec;
  Path site;
};

// The path list ops of `specs` (strongest first) composed into one explicit
// list in the stage's namespace; nullopt when none is authored.
template <class Get>
std::optional<PathListOp> compose_paths(const std::vector<PropertyAtSite>& specs, const Path& prim_path, Get get) {
  std::vector<Path> items;
  bool any = false;
  for (auto it = specs.rbegin(); it != specs.rend(); ++it) {
    const PathListOp& op = get(*it->spec);
    if (op.empty()) continue;
    any = true;
    items = map_list_op(op, it->site, prim_path).apply_to(std::move(items));
  }
  if (!any) return std::nullopt;
  PathListOp out;
  out.is_explicit = true;
  out.explicit_items = std::move(items);
  return out;
}

using SpecsAtSites = std::vector<PrimIndex::SpecAtSite>;

void flatten_attribute(const SpecsAtSites& stack, const Path& prim_path, const std::vector<const AttributeSpec*>& specs,
                       PrimSpec& into) {
  const AttributeSpec& def = *specs.front();
  AttributeSpec& attr =
      into.create_attribute(def.name(), def.type_name(), AttributeOptions{.custom = def.custom(), .uniform = def.uniform()});
  copy_fields(specs, attr);
  // Opinions of weaker specs authored with another type cannot be stored
  // under the composed type; they are left out.
  for (const AttributeSpec* spec : specs) {
    if (const auto& v = spec->default_value()) {
      if (v->fits_type(def.type_name())) {
        attr.set_default(*v);
        break;
      }
    }
  }
  if (const AttributeSpec* source = value_source(specs); source && !source->time_samples().empty() &&
                                                         source->type_name() == def.type_name()) {
    attr.set_time_samples(source->time_samples());
  }
  std::vector<PropertyAtSite> props;
  for (const auto& [spec, site] : stack) {
    if (const AttributeSpec* a = spec->attribute(def.name())) props.push_back(PropertyAtSite{a, site});
  }
  if (auto connections = compose_paths(props, prim_path, [](const PropertySpec& p) -> const PathListOp& {
        return static_cast<const AttributeSpec&>(p).connections();
      })) {
    attr.connections_mut() = std::move(*connections);
  }
}

void flatten_relationship(const SpecsAtSites& stack, const Path& prim_path, const std::string& name, PrimSpec& into) {
  std::vector<const RelationshipSpec*> specs;
  std::vector<PropertyAtSite> props;
  for (const auto& [spec, site] : stack) {
    if (const RelationshipSpec* rel = spec->relationship(name)) {
      specs.push_back(rel);
      props.push_back(PropertyAtSite{rel, site});
    }
  }
  if (specs.empty()) return;
  RelationshipSpec& rel =
      into.create_relationship(name, RelationshipOptions{.custom = specs.front()->custom(), .uniform = specs.front()->uniform()});
  copy_fields(specs, rel);
  if (auto targets = compose_paths(props, prim_path, [](const PropertySpec& p) -> const PathListOp& {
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
  for (const auto& s : at_sites) stack.push_back(s.spec);
  copy_fields(stack, spec);
  for (const PrimSpec* s : stack) {
    if (s->property_order()) {
      spec.set_property_order(s->property_order());
      break;
    }
  }
  for (const std::string& name : compose_property_names(stack, false)) {
    std::vector<const AttributeSpec*> attr = attribute_stack(stack, name);
    if (!attr.empty()) {
      flatten_attribute(at_sites, prim.path(), attr, spec);
    } else {
      flatten_relationship(at_sites, prim.path(), name, spec);
    }
  }
  for (const Prim& child : prim.all_children()) flatten_prim(child, index_of, &spec, out);
}

}  // namespace

std::shared_ptr<Layer> Stage::flatten() const {
  std::shared_ptr<Layer> out = Layer::create_anonymous("flatten");
  const std::shared_ptr<Layer> root = root_layer();
  for (const Field& f : root->fields()) {
    if (f.key != "subLayers") out->set_field(f.key, f.value);
  }
  // OpenUSD marks a flattened layer the same way.
  out->set_documentation("Generated from Composed Stage of root layer " + root->identifier() + "\n");
  const IndexOf index_of = [](const Prim& p) -> const PrimIndex& { return p.data().index; };
  for (const Prim& prim : pseudo_root().all_children()) flatten_prim(prim, index_of, nullptr, *out);
  return out;
}

}  // namespace usd
