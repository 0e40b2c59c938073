/*
 * Builds the composed view of a stage from its composer. It also reads and authors attribute
 * values on that view. A Prim is a handle made of a stage, a path and shared composed Data.
 * make_prim builds it top-down: it recurses to the parent, and make_child derives the child's
 * specifier, type, activity, definedness and abstractness from the prim index and the parent's
 * Data. Attributes resolve their values from the opinions in the prim stack and fall back to the
 * built-in schema's fallback. Authoring writes only to the edit target layer. Stage::open composes
 * every prim once to gather clip warnings, and warnings() appends those to the composer's
 * warnings.
 */
#include "usd/stage.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "usd/errors.h"
#include "usd/layer_registry.h"

namespace usd {

namespace {

std::string path_for_message(const Path& path) { return path.empty() ? std::string("(no path)") : path.text(); }

}  // namespace

// ---- Prim --------------------------------------------------------------------

const Prim::Data& Prim::data() const {
  // Every Prim accessor goes through data(), so a handle with no Data throws rather than
  // answering. This covers a bad path, a missing prim, or a prim below an inactive one.
  if (!data_) throw InvalidObjectError("invalid prim: " + path_for_message(path_));
  return *data_;
}

std::string Prim::name() const {
  // Called only for its validity check.
  data();
  return path_.name();
}

std::string Prim::type_name() const { return data().type_name; }
Specifier Prim::specifier() const { return data().specifier; }
bool Prim::is_active() const { return data().active; }
bool Prim::is_defined() const { return data().defined; }
bool Prim::is_abstract() const { return data().abstract; }

Prim Prim::parent() const {
  data();
  // The pseudo-root has no parent, so the result is an invalid Prim.
  if (path_.is_absolute_root()) return Prim();
  return stage_->make_prim(path_.parent());
}

Prim Prim::make_child(const Data& parent, std::string_view name) const {
  // A name that is not an identifier gives a prim with no path at all. The two cases below keep
  // the child path for later error messages.
  if (!is_valid_identifier(name)) return Prim();
  Path child_path = path_.append_child(name);
  // Descendants of an inactive prim are not part of the stage.
  if (!parent.active) return Prim(nullptr, std::move(child_path), nullptr);
  std::optional<PrimIndex> index = stage_->composer_.child(parent.index, name);
  if (!index) return Prim(nullptr, std::move(child_path), nullptr);
  auto d = std::make_shared<Data>();
  d->index = std::move(*index);
  const std::vector<const PrimSpec*> stack = d->index.prim_stack();
  d->specifier = compose_specifier(d->index);
  d->type_name = compose_type_name(stack);
  d->active = compose_active(stack);
  // The first spec in stack order that has a clips or clipSets field wins, and clips is checked
  // before clipSets within a spec. It is recorded only so warn_of_clips can report it.
  for (const PrimSpec* spec : stack) {
    for (const char* key : {"clips", "clipSets"}) {
      if (!d->clips_spec && spec->has_field(key)) {
        d->clips_spec = spec;
        d->clips_key = key;
      }
    }
  }
  // A def under an undefined parent stays undefined; for example, a def under an over is not
  // defined. A class anywhere above a prim makes it abstract.
  d->defined = parent.defined && d->specifier != Specifier::over;
  d->abstract = parent.abstract || d->specifier == Specifier::class_;
  return Prim(stage_, std::move(child_path), std::move(d));
}

std::vector<Prim> Prim::composed_children(bool only_default) const {
  const Data& d = data();
  std::vector<Prim> out;
  if (!d.active) return out;
  for (const std::string& name : stage_->composer_.child_names(d.index)) {
    Prim c = make_child(d, name);
    if (!c) continue;
    // children() drops inactive, undefined and abstract prims. all_children() keeps them, but
    // neither lists anything below an inactive prim, because of the check above.
    if (only_default && (!c.data_->active || !c.data_->defined || c.data_->abstract)) continue;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<Prim> Prim::children() const { return composed_children(true); }
std::vector<Prim> Prim::all_children() const { return composed_children(false); }

Prim Prim::child(std::string_view name) const {
  const Data& d = data();
  if (!is_valid_identifier(name)) return Prim();
  return make_child(d, name);
}

const PrimDefinition* Prim::definition() const {
  const Data& d = data();
  // Untyped prims get no definition, and types unknown to find_prim_definition get nullptr as
  // well, so both have only authored attributes.
  return d.type_name.empty() ? nullptr : find_prim_definition(d.type_name);
}

Attribute Prim::attribute(std::string_view name) const {
  const PrimDefinition* def = definition();
  const SchemaAttribute* schema = def ? def->attribute(name) : nullptr;
  // An attribute exists if its schema defines it or any spec in the prim stack authors it.
  // Otherwise the returned handle is invalid and its accessors throw.
  const bool exists = schema != nullptr || !attribute_stack(prim_stack(), name).empty();
  return Attribute(*this, std::string(name), exists, schema);
}

bool Prim::has_attribute(std::string_view name) const { return static_cast<bool>(attribute(name)); }

std::vector<Attribute> Prim::attributes() const {
  const PrimDefinition* def = definition();
  std::vector<std::string> defined;
  if (def) {
    for (const SchemaAttribute& a : def->attributes()) defined.push_back(a.name);
  }
  std::vector<Attribute> out;
  // Passes the schema's names so they are merged with the names authored in the stack, each name
  // once.
  for (std::string& name : compose_property_names(prim_stack(), true, defined)) {
    const SchemaAttribute* schema = def ? def->attribute(name) : nullptr;
    out.push_back(Attribute(*this, std::move(name), true, schema));
  }
  return out;
}

Attribute Prim::create_attribute(std::string_view name, std::string_view type_name, bool custom) const {
  const PrimDefinition* def = definition();
  PrimSpec& spec = stage_->edit_target_->override_prim(path_);
  spec.create_attribute(name, type_name, AttributeOptions{.custom = custom, .uniform = false});
  // The schema definition is attached if there is one, so type_name() and uniform() report the
  // schema's values for this attribute.
  return Attribute(*this, std::string(name), true, def ? def->attribute(name) : nullptr);
}

std::vector<const PrimSpec*> Prim::prim_stack() const { return data().index.prim_stack(); }

std::shared_ptr<Stage> Prim::stage() const {
  data();
  return stage_;
}

// ---- Attribute ---------------------------------------------------------------

Path Attribute::path() const {
  // An invalid prim, an empty name or a name that is not a namespaced identifier gives an empty
  // Path.
  if (prim_.path().empty() || name_.empty()) return Path();
  if (!is_valid_namespaced_identifier(name_)) return Path();
  return prim_.path().append_property(name_);
}

std::vector<const AttributeSpec*> Attribute::specs() const {
  if (!valid_) {
    std::string where = prim_.path().empty() ? std::string("(no path)") : prim_.path().text() + "." + name_;
    throw InvalidObjectError("invalid attribute: " + where);
  }
  // The accessors below treat the front of this stack as the spec that defines the attribute.
  return attribute_stack(prim_.prim_stack(), name_);
}

std::string Attribute::type_name() const {
  // specs() runs first even when a schema is attached, so an invalid attribute throws instead of
  // reporting the schema type.
  const auto s = specs();
  if (schema_) return schema_->type_name;
  return s.empty() ? std::string() : s.front()->type_name();
}

std::string Attribute::documentation() const {
  for (const AttributeSpec* spec : specs()) {
    if (spec->has_field("documentation")) return spec->documentation();
  }
  return "";
}

bool Attribute::custom() const {
  const auto s = specs();
  return !s.empty() && s.front()->custom();
}

bool Attribute::uniform() const {
  const auto s = specs();
  if (schema_) return schema_->uniform;
  return !s.empty() && s.front()->uniform();
}

std::vector<AttributeOpinion> Attribute::opinions() const {
  (void)specs();  // the validity check
  // Opinions come from the index's specs at each site, not from the flat prim stack that specs()
  // returns.
  return attribute_opinions(prim_.data().index.specs_at_sites(), name_);
}

std::optional<Value> Attribute::get() const {
  if (std::optional<Value> v = resolve_default(opinions())) return v;
  // No default opinion, or a block: OpenUSD resolves either to the fallback.
  if (schema_) return schema_->fallback;
  return std::nullopt;
}

std::optional<Value> Attribute::get(double time) const {
  const auto o = opinions();
  std::vector<const AttributeSpec*> s;
  for (const AttributeOpinion& op : o) s.push_back(op.spec);
  // The spec chosen by value_source decides the result. If it has samples or a default that is not
  // a block, the time is resolved from the opinions; otherwise the fallback is used. For example,
  // samples {0: "invisible", 10: None} give no value at time 20, because the blocked sample is not
  // replaced by the fallback.
  const AttributeSpec* source = value_source(s);
  if (source && (!source->time_samples().empty() || !source->default_value()->is_block())) {
    return resolve_at_stage_time(o, time);
  }
  if (schema_) return schema_->fallback;
  return std::nullopt;
}

std::vector<double> Attribute::time_samples() const { return stage_sample_times(opinions()); }

std::vector<std::pair<double, std::optional<Value>>> Attribute::time_sample_values() const {
  return stage_samples(opinions());
}

bool Attribute::has_authored_value() const {
  const AttributeSpec* source = value_source(specs());
  if (!source) return false;
  // A spec with no samples and only a blocked default counts as unauthored, so has_value() then
  // depends on the schema fallback alone.
  return !source->time_samples().empty() || !source->default_value()->is_block();
}

bool Attribute::has_value() const {
  if (has_authored_value()) return true;
  return schema_ != nullptr && schema_->fallback.has_value();
}

AttributeSpec& Attribute::spec_in_edit_target(const Value& value) const {
  const auto s = specs();
  // With neither an authored spec nor a schema there is no type to author, so the attribute is
  // rejected.
  if (s.empty() && !schema_) throw InvalidObjectError("invalid attribute: " + prim_.path().text() + "." + name_);
  Layer& target = *prim_.stage_->edit_target_;
  const PrimSpec* held = target.prim_at_path(prim_.path());
  const AttributeSpec* existing = held ? held->attribute(name_) : nullptr;
  // A built-in attribute is authored as its schema defines it, as OpenUSD
  // creates the attribute spec from the property's definition; any other new spec
  // takes the composed definition, so the stronger opinion does not change
  // the attribute's type.
  const AttributeSpec* def = s.empty() ? nullptr : s.front();
  // The type is taken first from a spec already in the edit target, then from the schema, then
  // from the defining spec. For example, Sphere.radius is double, so a Token value throws here
  // before any prim spec is created.
  const std::string type = existing ? existing->type_name() : schema_ ? schema_->type_name : def->type_name();
  // Refused before any spec is made, so a failed set leaves the layer as it was.
  if (!value.fits_type(type)) {
    std::string kind = value.type_name();
    // A value whose type has no name is reported as unsupported.
    if (kind.empty()) kind = "unsupported";
    throw AuthoringError("value of type " + kind + " does not fit attribute " + prim_.path().text() + "." + name_ +
                         " of type " + type);
  }
  PrimSpec& prim_spec = target.override_prim(prim_.path());
  // A spec already in the edit target is reused as it is.
  if (AttributeSpec* spec = prim_spec.attribute(name_)) return *spec;
  // Specs for schema attributes are non-custom and take the schema's uniformity. Otherwise custom
  // and uniform are copied from the defining spec.
  const AttributeOptions options = schema_ ? AttributeOptions{.custom = false, .uniform = schema_->uniform}
                                           : AttributeOptions{.custom = def->custom(), .uniform = def->uniform()};
  return prim_spec.create_attribute(name_, type, options);
}

void Attribute::set(const Value& value) const { spec_in_edit_target(value).set_default(value); }

void Attribute::set(const Value& value, double time) const {
  // A non-finite time is refused before any spec is created.
  if (!std::isfinite(time)) {
    throw AuthoringError("time sample of " + prim_.path().text() + "." + name_ + " at a non-finite time");
  }
  spec_in_edit_target(value).set_time_sample(time, value);
}

// Only the edit target's spec is cleared, and the spec itself stays. Opinions in other layers
// remain, so get() may still return a value.
void Attribute::clear() const {
  specs();  // an invalid attribute throws
  const PrimSpec* held = prim_.stage_->edit_target_->prim_at_path(prim_.path());
  AttributeSpec* spec = held ? held->attribute(name_) : nullptr;
  if (!spec) return;
  spec->clear_default();
  spec->clear_time_samples();
}

// ---- Stage -------------------------------------------------------------------

Stage::Stage(Key, std::shared_ptr<Layer> root) : composer_(root), edit_target_(std::move(root)) {}

std::shared_ptr<Stage> Stage::open(const std::filesystem::path& root) {
  std::shared_ptr<Layer> layer = find_or_open_layer(root);
  if (!layer) throw UsdError("cannot open stage: no such file: " + root.string());
  return open(std::move(layer));
}

std::shared_ptr<Stage> Stage::open(std::shared_ptr<Layer> root) {
  if (!root) throw UsdError("cannot open stage: no root layer");
  auto stage = std::make_shared<Stage>(Key(), std::move(root));
  // Compose every prim once, as OpenUSD populates a stage when it opens, so
  // that warnings() reports the problems of the whole stage right away.
  std::vector<Prim> pending{stage->pseudo_root()};
  // The walk is depth-first, and children are pushed in reverse so they are visited in order.
  // all_children() is used so that undefined and abstract prims are checked as well.
  while (!pending.empty()) {
    Prim p = std::move(pending.back());
    pending.pop_back();
    stage->warn_of_clips(p);
    std::vector<Prim> kids = p.all_children();
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) pending.push_back(std::move(*it));
  }
  return stage;
}

// Requires the stage to be owned by a shared_ptr, which open() ensures through make_shared.
std::shared_ptr<Stage> Stage::self() const { return std::const_pointer_cast<Stage>(shared_from_this()); }

std::shared_ptr<Layer> Stage::root_layer() const { return composer_.root_stack()->root(); }

std::vector<std::shared_ptr<Layer>> Stage::layer_stack() const { return composer_.root_stack()->layers(); }

Prim Stage::pseudo_root() const {
  auto d = std::make_shared<Prim::Data>();
  d->index = composer_.pseudo_root();
  d->specifier = Specifier::def;
  d->defined = true;
  return Prim(self(), Path::absolute_root(), std::move(d));
}

Prim Stage::make_prim(const Path& path) const {
  // Empty, relative, property or variant paths give an invalid Prim that keeps the path for error
  // messages.
  if (path.empty() || !path.is_absolute() || (!path.is_absolute_root() && !path.is_prim_path()) ||
      path.contains_variant_selection()) {
    return Prim(nullptr, path, nullptr);
  }
  if (path.is_absolute_root()) return pseudo_root();
  // Each lookup composes every ancestor from the root down, so an invalid or inactive ancestor
  // makes the result invalid.
  Prim parent = make_prim(path.parent());
  if (!parent) return Prim(nullptr, path, nullptr);
  return parent.make_child(*parent.data_, path.name());
}

Prim Stage::prim_at_path(const Path& path) const { return make_prim(path); }

Prim Stage::prim_at_path(std::string_view path) const {
  Path parsed;
  try {
    parsed = Path::from_string(path);
  } catch (const UsdError&) {
    // Text that does not parse gives an invalid prim with an empty path, which messages show as
    // "(no path)".
    return Prim(nullptr, Path(), nullptr);
  }
  return make_prim(parsed);
}

Prim Stage::default_prim() const {
  std::optional<std::string> name = root_layer()->default_prim();
  // The default prim must be a single identifier under the root. A missing or malformed name gives
  // an invalid Prim.
  if (!name || !is_valid_identifier(*name)) return Prim();
  return make_prim(Path::absolute_root().append_child(*name));
}

std::vector<Prim> Stage::traverse() const {
  std::vector<Prim> out;
  // Starting from the root's children leaves the pseudo-root out. children() prunes inactive,
  // undefined and abstract prims together with everything below them.
  std::vector<Prim> pending = pseudo_root().children();
  std::reverse(pending.begin(), pending.end());
  while (!pending.empty()) {
    Prim p = std::move(pending.back());
    pending.pop_back();
    std::vector<Prim> kids = p.children();
    out.push_back(std::move(p));
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) pending.push_back(std::move(*it));
  }
  return out;
}

void Stage::set_edit_target(std::shared_ptr<Layer> layer) {
  // The layer must belong to the root layer stack, and it is matched by pointer.
  if (!layer || !composer_.root_stack()->contains(layer.get())) {
    throw UsdError("cannot set edit target: " + (layer ? layer->identifier() : std::string("(no layer)")) +
                   " is not in the layer stack of " + root_layer()->identifier());
  }
  edit_target_ = std::move(layer);
}

std::shared_ptr<Layer> Stage::edit_target() const { return edit_target_; }

Prim Stage::define_prim(const Path& path, std::string_view type_name) {
  if (!path.is_absolute() || !path.is_prim_path() || path.contains_variant_selection()) {
    throw AuthoringError("cannot define prim: not an absolute prim path: " + path_for_message(path));
  }
  if (!type_name.empty() && !is_valid_identifier(type_name)) {
    throw AuthoringError("invalid type name: " + std::string(type_name));
  }
  Prim existing = make_prim(path);
  // An existing defined prim is returned unchanged when no type is asked for or its type already
  // matches. Otherwise the prim is defined again with the new type.
  if (existing && existing.is_defined() && (type_name.empty() || existing.type_name() == type_name)) return existing;
  // Ancestors that are missing or only overridden become `def` too, as
  // OpenUSD's DefinePrim does, so that the new prim is defined.
  std::vector<Path> ancestors;
  for (Path p = path.parent(); !p.is_absolute_root(); p = p.parent()) ancestors.push_back(p);
  // Ancestors are visited from the root down. Each one that is missing or not defined is given a
  // def specifier in the edit target.
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    Prim a = make_prim(*it);
    if (!a || !a.is_defined()) edit_target_->override_prim(*it).set_specifier(Specifier::def);
  }
  edit_target_->define_prim(path, type_name);
  return make_prim(path);
}

Prim Stage::override_prim(const Path& path) {
  if (!path.is_absolute() || !path.is_prim_path() || path.contains_variant_selection()) {
    throw AuthoringError("cannot override prim: not an absolute prim path: " + path_for_message(path));
  }
  Prim existing = make_prim(path);
  // Any composed prim, even an undefined one, is returned without authoring an over.
  if (existing) return existing;
  edit_target_->override_prim(path);
  return make_prim(path);
}

void Stage::save() {
  for (const auto& layer : layer_stack()) {
    // Anonymous layers have no file to save to, and clean layers are skipped.
    if (layer->dirty() && !layer->is_anonymous()) layer->save();
  }
}

double Stage::time_codes_per_second() const { return usd::time_codes_per_second(*root_layer()); }

void Stage::warn_of_clips(const Prim& prim) {
  const Prim::Data& d = prim.data();
  if (!d.clips_spec) return;
  clip_warnings_.push_back(d.clips_spec->layer().identifier() + ": prim <" + prim.path().text() +
                           "> has value clips (" + d.clips_key +
                           "), which are not composed: its values may differ from OpenUSD's");
}

const std::vector<std::string>& Stage::warnings() const {
  const std::vector<std::string>& composed = composer_.warnings();
  // The cache is rebuilt only when the combined count changes, so the two lists are compared by
  // size alone.
  if (warnings_.size() != composed.size() + clip_warnings_.size()) {
    warnings_ = composed;
    warnings_.insert(warnings_.end(), clip_warnings_.begin(), clip_warnings_.end());
  }
  return warnings_;
}

}  // namespace usd
