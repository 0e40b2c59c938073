// Stage::flatten: the composed stage written out as one layer.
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

template <class T, class Get>
std::optional<ListOp<T>> compose_list(const std::vector<const PropertySpec*>& specs, Get get) {
  std::vector<T> items;
  bool any = false;
  for (auto it = specs.rbegin(); it != specs.rend(); ++it) {
    const ListOp<T>& op = get(**it);
    if (op.empty()) continue;
    any = true;
    items = op.apply_to(std::move(items));
  }
  if (!any) return std::nullopt;
  ListOp<T> out;
  out.is_explicit = true;
  out.explicit_items = std::move(items);
  return out;
}

void flatten_attribute(const std::vector<const AttributeSpec*>& specs, PrimSpec& into) {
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
  std::vector<const PropertySpec*> props(specs.begin(), specs.end());
  if (auto connections = compose_list<Path>(props, [](const PropertySpec& p) -> const PathListOp& {
        return static_cast<const AttributeSpec&>(p).connections();
      })) {
    attr.connections_mut() = std::move(*connections);
  }
}

void flatten_relationship(const std::vector<const PrimSpec*>& stack, const std::string& name, PrimSpec& into) {
  std::vector<const RelationshipSpec*> specs;
  for (const PrimSpec* spec : stack) {
    if (const RelationshipSpec* rel = spec->relationship(name)) specs.push_back(rel);
  }
  if (specs.empty()) return;
  RelationshipSpec& rel =
      into.create_relationship(name, RelationshipOptions{.custom = specs.front()->custom(), .uniform = specs.front()->uniform()});
  copy_fields(specs, rel);
  std::vector<const PropertySpec*> props(specs.begin(), specs.end());
  if (auto targets = compose_list<Path>(props, [](const PropertySpec& p) -> const PathListOp& {
        return static_cast<const RelationshipSpec&>(p).targets();
      })) {
    rel.set_targets(std::move(*targets));
  }
}

void flatten_prim(const Prim& prim, PrimSpec* parent, Layer& out) {
  PrimSpec& spec = parent ? parent->add_child(prim.name(), prim.specifier(), prim.type_name())
                          : out.add_root_prim(prim.name(), prim.specifier(), prim.type_name());
  const std::vector<const PrimSpec*> stack = prim.prim_stack();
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
      flatten_attribute(attr, spec);
    } else {
      flatten_relationship(stack, name, spec);
    }
  }
  for (const Prim& child : prim.all_children()) flatten_prim(child, &spec, out);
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
  for (const Prim& prim : pseudo_root().all_children()) flatten_prim(prim, nullptr, *out);
  return out;
}

}  // namespace usd
