#include "usd/layer.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "usd/detail/interned.h"
#include "usd/errors.h"
#include "usd/type_name.h"

namespace usd {
namespace {

const Value* find_field(const detail::FieldList& fields, std::string_view key) {
  const Field* f = fields.find(key);
  return f != nullptr ? &f->value : nullptr;
}

// Room for one more field: most specs have one or none, prims a handful, so
// the list grows 1, 4, 8, ... rather than 1, 2, 4, ...
void make_room(std::vector<Field>& fields) {
  if (fields.size() == fields.capacity()) fields.reserve(fields.empty() ? 1 : std::max<std::size_t>(4, 2 * fields.size()));
}

std::optional<std::string> text_of(const Value* v) {
  if (v == nullptr) return std::nullopt;
  return v->as_text();
}

std::optional<double> number_of(const Value* v) {
  if (v == nullptr) return std::nullopt;
  return v->as_double();
}

void check_type_name(std::string_view type_name) {
  if (!type_name.empty() && !is_valid_identifier(type_name)) {
    throw AuthoringError("invalid type name: " + std::string(type_name));
  }
}

// Metadata keys are written bare, so they must be identifiers.
void check_field_key(std::string_view key) {
  if (!is_valid_identifier(key)) throw AuthoringError("invalid metadata key: " + std::string(key));
}

void check_prim_name(std::string_view name) {
  if (!is_valid_identifier(name)) throw AuthoringError("invalid prim name: " + std::string(name));
}

void check_names(const std::optional<std::vector<std::string>>& names, bool (*valid)(std::string_view),
                 const char* what) {
  if (!names) return;
  for (const std::string& n : *names) {
    if (!valid(n)) throw AuthoringError(std::string("invalid ") + what + ": " + n);
  }
}

// A type name the text format can carry: an identifier, C++-namespaced
// parts allowed ("Foo::Bar"), optionally followed by "[]".
bool is_keepable_type_name(std::string_view type_name) {
  if (type_name.ends_with("[]")) type_name.remove_suffix(2);
  return is_valid_cxx_namespaced_identifier(type_name);
}

std::atomic<unsigned long> anonymous_count{0};
constexpr std::string_view kAnonPrefix = "anon:";

}  // namespace

// ---- FieldList ----

namespace detail {

Field* FieldList::find(std::string_view key) {
  if (index_) {
    auto it = index_->find(key);
    return it == index_->end() ? nullptr : &list_[it->second];
  }
  for (Field& f : list_) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

Field& FieldList::put(std::string_view key, Value value) {
  if (Field* f = find(key)) {
    f->value = std::move(value);
    return *f;
  }
  make_room(list_);
  list_.push_back(Field{std::string(key), std::move(value)});
  if (index_) {
    index_->emplace(std::string(key), list_.size() - 1);
  } else if (list_.size() > kIndexFrom) {
    rebuild_index();
  }
  return list_.back();
}

bool FieldList::erase(std::string_view key) {
  const Field* f = find(key);
  if (f == nullptr) return false;
  list_.erase(list_.begin() + (f - list_.data()));
  // Places after it moved up one: the index is made again (rare).
  if (index_) rebuild_index();
  return true;
}

void FieldList::clear() {
  list_.clear();
  index_.reset();
}

void FieldList::rebuild_index() {
  if (list_.size() <= kIndexFrom) {
    index_.reset();
    return;
  }
  auto index = std::make_unique<Index>();
  index->reserve(2 * list_.size());
  for (std::size_t i = 0; i < list_.size(); ++i) index->emplace(list_[i].key, i);
  index_ = std::move(index);
}

}  // namespace detail

std::string_view specifier_text(Specifier s) {
  switch (s) {
    case Specifier::def: return "def";
    case Specifier::over: return "over";
    case Specifier::class_: return "class";
  }
  return "def";
}

// ---- SpecFields ----

const Value* SpecFields::field(std::string_view key) const { return find_field(fields_, key); }

void SpecFields::set_field(std::string_view key, Value value) {
  check_field_key(key);
  fields_.put(key, std::move(value));
  mark_dirty();
}

bool SpecFields::clear_field(std::string_view key) {
  bool removed = fields_.erase(key);
  if (removed) mark_dirty();
  return removed;
}

std::string SpecFields::documentation() const { return text_of(field("documentation")).value_or(""); }
void SpecFields::set_documentation(std::string text) { set_field("documentation", Value(std::move(text))); }

Dictionary SpecFields::custom_data() const {
  const Value* v = field("customData");
  return v != nullptr && v->holds<Dictionary>() ? v->get<Dictionary>() : Dictionary{};
}
void SpecFields::set_custom_data(Dictionary data) { set_field("customData", Value(std::move(data))); }

template <class T>
ListOp<T>& SpecFields::list_op_field(std::string_view key) {
  check_field_key(key);
  mark_dirty();
  if (Field* f = fields_.find(key)) {
    if (f->value.is_block()) f->value = Value::make(ListOp<T>{});
    return f->value.get_mutable<ListOp<T>>();
  }
  return fields_.put(key, Value::make(ListOp<T>{})).value.template get_mutable<ListOp<T>>();
}

template <class T>
ListOp<T> SpecFields::list_op(std::string_view key) const {
  const Value* v = field(key);
  return v != nullptr && v->holds<ListOp<T>>() ? v->get<ListOp<T>>() : ListOp<T>{};
}

template ListOp<Token>& SpecFields::list_op_field<Token>(std::string_view);
template ListOp<std::string>& SpecFields::list_op_field<std::string>(std::string_view);
template ListOp<Path>& SpecFields::list_op_field<Path>(std::string_view);
template ListOp<Reference>& SpecFields::list_op_field<Reference>(std::string_view);
template ListOp<Token> SpecFields::list_op<Token>(std::string_view) const;
template ListOp<std::string> SpecFields::list_op<std::string>(std::string_view) const;
template ListOp<Path> SpecFields::list_op<Path>(std::string_view) const;
template ListOp<Reference> SpecFields::list_op<Reference>(std::string_view) const;

void SpecFields::mark_dirty() { layer_->mark_dirty(); }

// ---- properties ----

PropertySpec::PropertySpec(PrimSpec* owner, std::string_view name, PropertyOptions options)
    : SpecFields(&owner->layer()), owner_(owner), name_(&detail::intern(name)), custom_(options.custom),
      uniform_(options.uniform) {}

Path PropertySpec::path() const { return owner_->path().append_property(*name_); }

void PropertySpec::set_custom(bool custom) {
  custom_ = custom;
  mark_dirty();
}

void PropertySpec::set_uniform(bool uniform) {
  uniform_ = uniform;
  mark_dirty();
}

AttributeSpec::AttributeSpec(PrimSpec* owner, std::string_view name, std::string_view type_name,
                             PropertyOptions options)
    : PropertySpec(owner, name, options), type_name_(&detail::intern(type_name)) {}

void AttributeSpec::check_fits(const Value& value) const {
  // Asset paths that cannot be delimited are refused now rather than at save.
  if (value.holds<AssetPath>()) (void)quote_asset_path(value.get<AssetPath>().path);
  if (value.holds<std::vector<AssetPath>>()) {
    for (const AssetPath& a : value.get<std::vector<AssetPath>>()) (void)quote_asset_path(a.path);
  }
  if (!value.fits_type(*type_name_)) {
    std::string held = value.type_name();
    if (held.empty()) held = "unsupported";
    throw AuthoringError("value of type " + held + " does not fit attribute " + path().text() + " of type " +
                         *type_name_);
  }
}

void AttributeSpec::set_default(Value value) {
  if (!value.holds<Path>()) check_fits(value);
  default_ = std::move(value);
  mark_dirty();
}

void AttributeSpec::clear_default() {
  if (default_) mark_dirty();
  default_.reset();
}

const TimeSamples& AttributeSpec::no_samples() {
  static const TimeSamples kNone;
  return kNone;
}

const PathListOp& AttributeSpec::no_connections() {
  static const PathListOp kNone;
  return kNone;
}

void AttributeSpec::set_time_sample(double time, Value value) {
  if (!std::isfinite(time)) throw AuthoringError("time sample of " + path().text() + " at a non-finite time");
  check_fits(value);
  if (!samples_) samples_ = std::make_unique<TimeSamples>();
  samples_->set(time, std::move(value));
  mark_dirty();
}

bool AttributeSpec::remove_time_sample(double time) {
  if (!samples_ || !samples_->erase(time)) return false;
  if (samples_->empty()) samples_.reset();
  mark_dirty();
  return true;
}

void AttributeSpec::clear_time_samples() {
  if (samples_) mark_dirty();
  samples_.reset();
}

void AttributeSpec::set_time_samples(std::map<double, Value> samples) {
  for (const auto& [time, value] : samples) {
    if (!std::isfinite(time)) throw AuthoringError("time sample of " + path().text() + " at a non-finite time");
    check_fits(value);
  }
  samples_ = std::make_unique<TimeSamples>(samples);
  mark_dirty();
}

void AttributeSpec::assign_time_samples(TimeSamples samples) {
  // A series keeps finite times by itself; a plain array holds one kind, so
  // its first value speaks for all.
  if (samples.values().index() != 0) {
    if (!samples.empty()) check_fits(samples.value(0));
  } else {
    for (std::size_t i = 0; i < samples.size(); ++i) check_fits(samples.value(i));
  }
  samples_ = std::make_unique<TimeSamples>(std::move(samples));
  mark_dirty();
}

PathListOp& AttributeSpec::connections_mut() {
  mark_dirty();
  if (!connections_) connections_ = std::make_unique<PathListOp>();
  return *connections_;
}

std::optional<std::string> AttributeSpec::interpolation() const { return text_of(field("interpolation")); }
void AttributeSpec::set_interpolation(std::string interpolation) {
  set_field("interpolation", Value(Token{std::move(interpolation)}));
}

std::optional<std::int64_t> AttributeSpec::element_size() const {
  auto n = number_of(field("elementSize"));
  if (!n) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}
void AttributeSpec::set_element_size(std::int32_t size) { set_field("elementSize", Value(static_cast<int>(size))); }

RelationshipSpec::RelationshipSpec(PrimSpec* owner, std::string_view name, RelationshipOptions options)
    : PropertySpec(owner, name, PropertyOptions{.custom = options.custom, .uniform = options.uniform}) {}

PathListOp& RelationshipSpec::targets_mut() {
  mark_dirty();
  return targets_;
}

void RelationshipSpec::set_targets(PathListOp targets) {
  targets_ = std::move(targets);
  mark_dirty();
}

// ---- prims ----

PrimSpec::PrimSpec(Layer* layer, PrimSpec* parent, std::string name, Path path, Specifier specifier,
                   std::string type_name)
    : SpecFields(layer), parent_(parent), name_(std::move(name)), path_(std::move(path)), specifier_(specifier),
      type_name_(&detail::intern(type_name)) {}

void PrimSpec::set_specifier(Specifier specifier) {
  specifier_ = specifier;
  mark_dirty();
}

void PrimSpec::set_type_name(std::string type_name) {
  check_type_name(type_name);
  type_name_ = &detail::intern(type_name);
  mark_dirty();
}

std::optional<bool> PrimSpec::active() const {
  const Value* v = field("active");
  return v != nullptr && v->holds<bool>() ? std::optional<bool>(v->get<bool>()) : std::nullopt;
}
void PrimSpec::set_active(bool active) { set_field("active", Value(active)); }

std::optional<std::string> PrimSpec::kind() const { return text_of(field("kind")); }
void PrimSpec::set_kind(std::string kind) { set_field("kind", Value(Token{std::move(kind)})); }

std::optional<bool> PrimSpec::instanceable() const {
  const Value* v = field("instanceable");
  return v != nullptr && v->holds<bool>() ? std::optional<bool>(v->get<bool>()) : std::nullopt;
}
void PrimSpec::set_instanceable(bool instanceable) { set_field("instanceable", Value(instanceable)); }

std::map<std::string, std::string> PrimSpec::variant_selections() const {
  std::map<std::string, std::string> out;
  const Value* v = field("variants");
  if (v == nullptr || !v->holds<Dictionary>()) return out;
  for (const DictEntry& e : v->get<Dictionary>().entries) {
    if (auto text = e.value.as_text()) out[e.key] = *text;
  }
  return out;
}

void PrimSpec::set_variant_selection(std::string_view set, std::string_view variant) {
  if (!is_valid_identifier(set)) throw AuthoringError("invalid variant set name: " + std::string(set));
  if (!variant.empty() && !is_valid_variant_name(variant)) {
    throw AuthoringError("invalid variant name: " + std::string(variant));
  }
  const Value* v = field("variants");
  Dictionary d = v != nullptr && v->holds<Dictionary>() ? v->get<Dictionary>() : Dictionary{};
  d.set(set, Value(std::string(variant)));
  set_field("variants", Value(std::move(d)));
}

PrimSpec* PrimSpec::child(std::string_view name) const { return children_.find(name); }

PrimSpec& PrimSpec::add_child(std::string_view name, Specifier specifier, std::string_view type_name) {
  check_prim_name(name);
  check_type_name(type_name);
  Path path = path_.append_child(name);
  if (child(name) != nullptr) throw AuthoringError("prim " + path.text() + " already exists");
  PrimSpec& added = children_.add(std::make_unique<PrimSpec>(layer_, this, std::string(name), std::move(path),
                                                             specifier, std::string(type_name)));
  mark_dirty();
  return added;
}

bool PrimSpec::remove_child(std::string_view name) {
  bool removed = children_.remove(name);
  if (removed) mark_dirty();
  return removed;
}

std::vector<std::string> PrimSpec::property_names() const {
  std::vector<std::string> out;
  out.reserve(properties_.list().size());
  for (const auto& p : properties_.list()) out.push_back(p->name());
  return out;
}

PropertySpec* PrimSpec::property(std::string_view name) const { return properties_.find(name); }

AttributeSpec* PrimSpec::attribute(std::string_view name) const {
  PropertySpec* p = property(name);
  return p != nullptr && p->is_attribute() ? static_cast<AttributeSpec*>(p) : nullptr;
}

RelationshipSpec* PrimSpec::relationship(std::string_view name) const {
  PropertySpec* p = property(name);
  return p != nullptr && !p->is_attribute() ? static_cast<RelationshipSpec*>(p) : nullptr;
}

AttributeSpec& PrimSpec::create_attribute(std::string_view name, std::string_view type_name,
                                          AttributeOptions options) {
  if (!is_valid_namespaced_identifier(name)) throw AuthoringError("invalid property name: " + std::string(name));
  auto info = find_type_name(type_name);
  if (!info || info->kind == ValueKind::kDictionary) {
    throw AuthoringError("invalid type name: " + std::string(type_name));
  }
  return add_attribute(name, info->name, options);
}

AttributeSpec& PrimSpec::create_attribute_as_written(std::string_view name, std::string_view type_name,
                                                     AttributeOptions options) {
  if (find_type_name(type_name)) return create_attribute(name, type_name, options);
  if (!is_valid_namespaced_identifier(name)) throw AuthoringError("invalid property name: " + std::string(name));
  if (!is_keepable_type_name(type_name)) throw AuthoringError("invalid type name: " + std::string(type_name));
  return add_attribute(name, type_name, options);
}

AttributeSpec& PrimSpec::add_attribute(std::string_view name, std::string_view type_name, AttributeOptions options) {
  if (PropertySpec* existing = property(name)) {
    if (existing->is_attribute()) {
      auto* attr = static_cast<AttributeSpec*>(existing);
      if (attr->type_name() == type_name) return *attr;
      throw AuthoringError("property " + existing->path().text() + " already exists with type " + attr->type_name());
    }
    throw AuthoringError("property " + existing->path().text() + " already exists as a relationship");
  }
  AttributeSpec& added =
      properties_.add(std::make_unique<AttributeSpec>(this, name, type_name, options));
  mark_dirty();
  return added;
}

RelationshipSpec& PrimSpec::create_relationship(std::string_view name, RelationshipOptions options) {
  if (!is_valid_namespaced_identifier(name)) throw AuthoringError("invalid property name: " + std::string(name));
  if (PropertySpec* existing = property(name)) {
    if (!existing->is_attribute()) return static_cast<RelationshipSpec&>(*existing);
    throw AuthoringError("property " + existing->path().text() + " already exists as an attribute");
  }
  RelationshipSpec& added = properties_.add(std::make_unique<RelationshipSpec>(this, name, options));
  mark_dirty();
  return added;
}

bool PrimSpec::remove_property(std::string_view name) {
  bool removed = properties_.remove(name);
  if (removed) mark_dirty();
  return removed;
}

void PrimSpec::set_name_children_order(std::optional<std::vector<std::string>> order) {
  check_names(order, &is_valid_identifier, "prim name");
  child_order_ = std::move(order);
  mark_dirty();
}

void PrimSpec::set_property_order(std::optional<std::vector<std::string>> order) {
  check_names(order, &is_valid_namespaced_identifier, "property name");
  property_order_ = std::move(order);
  mark_dirty();
}

VariantSetSpec* PrimSpec::variant_set(std::string_view name) const { return variant_sets_.find(name); }

VariantSetSpec& PrimSpec::add_variant_set(std::string_view name) {
  if (!is_valid_identifier(name)) throw AuthoringError("invalid variant set name: " + std::string(name));
  if (VariantSetSpec* existing = variant_set(name)) return *existing;
  VariantSetSpec& added = variant_sets_.add(std::make_unique<VariantSetSpec>(this, std::string(name)));
  mark_dirty();
  return added;
}

bool PrimSpec::remove_variant_set(std::string_view name) {
  bool removed = variant_sets_.remove(name);
  if (removed) mark_dirty();
  return removed;
}

PrimSpec* VariantSetSpec::variant(std::string_view name) const { return variants_.find(name); }

PrimSpec& VariantSetSpec::add_variant(std::string_view name) {
  if (!is_valid_variant_name(name)) throw AuthoringError("invalid variant name: " + std::string(name));
  if (PrimSpec* existing = variant(name)) return *existing;
  Path path = owner_->path().append_variant_selection(name_, name);
  PrimSpec& added = variants_.add(std::make_unique<PrimSpec>(&owner_->layer(), owner_, std::string(name),
                                                             std::move(path), Specifier::over, ""));
  owner_->layer().mark_dirty();
  return added;
}

bool VariantSetSpec::remove_variant(std::string_view name) {
  bool removed = variants_.remove(name);
  if (removed) owner_->layer().mark_dirty();
  return removed;
}

// ---- layer ----

Layer::Layer(Key, std::string identifier) : identifier_(std::move(identifier)) {}

Layer::~Layer() = default;

std::shared_ptr<Layer> Layer::create_anonymous(std::string_view tag) {
  std::string id = std::string(kAnonPrefix) + std::to_string(++anonymous_count);
  if (!tag.empty()) id += ":" + std::string(tag);
  return std::make_shared<Layer>(Key{}, std::move(id));
}

bool Layer::is_anonymous() const { return identifier_.starts_with(kAnonPrefix); }

std::filesystem::path Layer::real_path() const {
  return is_anonymous() ? std::filesystem::path() : std::filesystem::path(identifier_);
}

const Value* Layer::field(std::string_view key) const { return find_field(fields_, key); }

void Layer::set_field(std::string_view key, Value value) {
  check_field_key(key);
  fields_.put(key, std::move(value));
  mark_dirty();
}

bool Layer::clear_field(std::string_view key) {
  bool removed = fields_.erase(key);
  if (removed) mark_dirty();
  return removed;
}

std::optional<std::string> Layer::default_prim() const { return text_of(field("defaultPrim")); }

void Layer::set_default_prim(std::string_view name) {
  if (name.empty()) {
    clear_field("defaultPrim");
    return;
  }
  check_prim_name(name);
  set_field("defaultPrim", Value(Token{std::string(name)}));
}

std::vector<SubLayer> Layer::sublayers() const {
  const Value* v = field("subLayers");
  if (v == nullptr) return {};
  if (v->holds<std::vector<SubLayer>>()) return v->get<std::vector<SubLayer>>();
  std::vector<SubLayer> out;
  if (v->holds<std::vector<AssetPath>>()) {
    for (const AssetPath& a : v->get<std::vector<AssetPath>>()) out.push_back(SubLayer{a.path, {}});
  }
  return out;
}

std::vector<std::string> Layer::sublayer_paths() const {
  std::vector<std::string> out;
  for (const SubLayer& s : sublayers()) out.push_back(s.asset_path);
  return out;
}

void Layer::set_sublayer_paths(const std::vector<std::string>& paths) {
  std::vector<SubLayer> subs;
  for (const std::string& p : paths) subs.push_back(SubLayer{p, {}});
  set_sublayers(std::move(subs));
}

void Layer::set_sublayers(std::vector<SubLayer> sublayers) {
  for (const SubLayer& s : sublayers) (void)quote_asset_path(s.asset_path);  // refuses what cannot be written
  if (sublayers.empty()) {
    clear_field("subLayers");
    return;
  }
  set_field("subLayers", Value::make(std::move(sublayers)));
}

std::optional<double> Layer::time_codes_per_second() const { return number_of(field("timeCodesPerSecond")); }
void Layer::set_time_codes_per_second(double v) { set_field("timeCodesPerSecond", Value(v)); }
std::optional<double> Layer::frames_per_second() const { return number_of(field("framesPerSecond")); }
void Layer::set_frames_per_second(double v) { set_field("framesPerSecond", Value(v)); }
std::optional<double> Layer::start_time_code() const { return number_of(field("startTimeCode")); }
void Layer::set_start_time_code(double v) { set_field("startTimeCode", Value(v)); }
std::optional<double> Layer::end_time_code() const { return number_of(field("endTimeCode")); }
void Layer::set_end_time_code(double v) { set_field("endTimeCode", Value(v)); }
std::optional<std::string> Layer::up_axis() const { return text_of(field("upAxis")); }

void Layer::set_up_axis(std::string_view axis) {
  if (axis != "Y" && axis != "Z") throw AuthoringError("upAxis must be \"Y\" or \"Z\", not " + quote_string(axis));
  set_field("upAxis", Value(Token{std::string(axis)}));
}

std::optional<double> Layer::meters_per_unit() const { return number_of(field("metersPerUnit")); }
void Layer::set_meters_per_unit(double v) { set_field("metersPerUnit", Value(v)); }
std::string Layer::documentation() const { return text_of(field("documentation")).value_or(""); }
void Layer::set_documentation(std::string text) { set_field("documentation", Value(std::move(text))); }
std::string Layer::comment() const { return text_of(field("comment")).value_or(""); }
void Layer::set_comment(std::string text) { set_field("comment", Value(std::move(text))); }

Dictionary Layer::custom_layer_data() const {
  const Value* v = field("customLayerData");
  return v != nullptr && v->holds<Dictionary>() ? v->get<Dictionary>() : Dictionary{};
}
void Layer::set_custom_layer_data(Dictionary data) { set_field("customLayerData", Value(std::move(data))); }

PrimSpec& Layer::add_root_prim(std::string_view name, Specifier specifier, std::string_view type_name) {
  check_prim_name(name);
  check_type_name(type_name);
  Path path = Path::absolute_root().append_child(name);
  if (root_prims_.find(name) != nullptr) throw AuthoringError("prim " + path.text() + " already exists");
  PrimSpec& added = root_prims_.add(
      std::make_unique<PrimSpec>(this, nullptr, std::string(name), std::move(path), specifier, std::string(type_name)));
  mark_dirty();
  return added;
}

PrimSpec* Layer::prim_at_path(const Path& path) const {
  if (!path.is_absolute() || !path.is_prim_path()) return nullptr;
  // Walk the text: "/A/B{v=x}C" is root A, child B, variant x of set v, child C.
  std::string_view t = path.text();
  std::size_t i = 1;
  PrimSpec* current = nullptr;
  while (i < t.size()) {
    if (t[i] == '/') {
      ++i;
      continue;
    }
    if (t[i] == '{') {
      std::size_t close = t.find('}', i);
      std::string_view sel = t.substr(i + 1, close - i - 1);
      std::size_t eq = sel.find('=');
      if (current == nullptr) return nullptr;
      VariantSetSpec* set = current->variant_set(sel.substr(0, eq));
      if (set == nullptr) return nullptr;
      current = set->variant(sel.substr(eq + 1));
      if (current == nullptr) return nullptr;
      i = close + 1;
      continue;
    }
    std::size_t end = t.find_first_of("/{", i);
    if (end == std::string_view::npos) end = t.size();
    std::string_view name = t.substr(i, end - i);
    current = current == nullptr ? root_prims_.find(name) : current->child(name);
    if (current == nullptr) return nullptr;
    i = end;
  }
  return current;
}

PropertySpec* Layer::property_at_path(const Path& path) const {
  if (!path.is_property_path() || !path.is_absolute()) return nullptr;
  PrimSpec* prim = prim_at_path(path.prim_path());
  return prim != nullptr ? prim->property(path.name()) : nullptr;
}

PrimSpec& Layer::define_prim(const Path& path, std::string_view type_name) {
  check_type_name(type_name);
  PrimSpec& spec = override_prim(path);
  if (spec.specifier() != Specifier::def) spec.set_specifier(Specifier::def);
  if (!type_name.empty() && spec.type_name() != type_name) spec.set_type_name(std::string(type_name));
  return spec;
}

PrimSpec& Layer::override_prim(const Path& path) {
  if (!path.is_absolute() || !path.is_prim_path()) {
    throw AuthoringError("not an absolute prim path: " + (path.empty() ? std::string("<empty>") : path.text()));
  }
  if (PrimSpec* existing = prim_at_path(path)) return *existing;
  if (path.text().back() == '}') {
    // "/A{v=x}": the variant body, created with its set.
    std::string_view t = path.text();
    std::size_t open = t.rfind('{');
    std::string_view sel = t.substr(open + 1, t.size() - open - 2);
    std::size_t eq = sel.find('=');
    PrimSpec& owner = override_prim(path.parent());
    return owner.add_variant_set(sel.substr(0, eq)).add_variant(sel.substr(eq + 1));
  }
  Path parent = path.parent();
  if (parent.is_absolute_root()) return add_root_prim(path.name(), Specifier::over);
  return override_prim(parent).add_child(path.name(), Specifier::over);
}

bool Layer::remove_prim(const Path& path) {
  PrimSpec* spec = prim_at_path(path);
  if (spec == nullptr) return false;
  if (spec->is_variant()) {
    std::string_view t = path.text();
    std::size_t open = t.rfind('{');
    std::string_view sel = t.substr(open + 1, t.size() - open - 2);
    return spec->parent()->variant_set(sel.substr(0, sel.find('=')))->remove_variant(spec->name());
  }
  if (spec->parent() == nullptr) {
    bool removed = root_prims_.remove(spec->name());
    if (removed) mark_dirty();
    return removed;
  }
  return spec->parent()->remove_child(spec->name());
}

void Layer::set_root_prim_order(std::optional<std::vector<std::string>> order) {
  check_names(order, &is_valid_identifier, "prim name");
  root_order_ = std::move(order);
  mark_dirty();
}

void Layer::clear() {
  fields_.clear();
  root_prims_.clear();
  root_order_.reset();
  mark_dirty();
}

}  // namespace usd
