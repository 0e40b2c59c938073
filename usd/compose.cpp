#include "usd/compose.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <type_traits>

#include "usd/errors.h"
#include "usd/layer_registry.h"

namespace usd {

namespace {

// Nested arcs deeper than this are treated as a runaway chain.
constexpr std::size_t kMaxArcDepth = 64;

int path_depth(const Path& path) {
  if (path.is_absolute_root()) return 0;
  return static_cast<int>(std::count(path.text().begin(), path.text().end(), '/'));
}

// Pre-order walk of the nodes: the strength order of a prim index.
void visit_nodes(const PrimIndexNode& node, const std::function<void(const PrimIndexNode&)>& f) {
  f(node);
  for (const PrimIndexNode& c : node.children) visit_nodes(c, f);
}

bool node_has_specs(const LayerStack& stack, const Path& site) {
  for (const auto& layer : stack.layers()) {
    if (layer->prim_at_path(site)) return true;
  }
  return false;
}

std::string describe_arc(ArcType arc, const Reference& ref) {
  std::string out = arc == ArcType::payload ? "payload " : "reference ";
  if (!ref.asset_path.empty()) out += "@" + ref.asset_path + "@";
  if (!ref.prim_path.empty()) out += "<" + ref.prim_path.text() + ">";
  return out;
}

// Folds a-z to A-Z, so that '_' and the other characters between 'Z' and
// 'a' sort after every letter.
unsigned char fold(unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// ---- interpolation ---------------------------------------------------------

template <class T>
constexpr bool kIsFloating = std::is_same_v<T, float> || std::is_same_v<T, double>;

template <class T>
struct Lerp;  // Lerp<T>::apply(a, b, alpha) for the interpolating kinds

template <>
struct Lerp<double> {
  static double apply(double a, double b, double alpha) { return (1.0 - alpha) * a + alpha * b; }
};
template <>
struct Lerp<float> {
  // Computed in double, as OpenUSD's GfLerp does for a float operand.
  static float apply(float a, float b, double alpha) {
    return static_cast<float>((1.0 - alpha) * static_cast<double>(a) + alpha * static_cast<double>(b));
  }
};
template <>
struct Lerp<Half> {
  static Half apply(Half a, Half b, double alpha) {
    return Half::from_float(Lerp<float>::apply(a.value, b.value, alpha));
  }
};
template <>
struct Lerp<TimeCode> {
  static TimeCode apply(TimeCode a, TimeCode b, double alpha) {
    return TimeCode{Lerp<double>::apply(a.value, b.value, alpha)};
  }
};
template <class T, std::size_t N>
struct Lerp<std::array<T, N>> {
  static std::array<T, N> apply(const std::array<T, N>& a, const std::array<T, N>& b, double alpha) {
    std::array<T, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = Lerp<T>::apply(a[i], b[i], alpha);
    return out;
  }
};
template <std::size_t N>
struct Lerp<Matrix<N>> {
  static Matrix<N> apply(const Matrix<N>& a, const Matrix<N>& b, double alpha) {
    return Matrix<N>{Lerp<std::array<double, N * N>>::apply(a.m, b.m, alpha)};
  }
};

double component(double v) { return v; }
double component(float v) { return v; }
double component(Half v) { return v.value; }
template <class T>
T from_component(double v) {
  if constexpr (std::is_same_v<T, Half>) {
    return Half::from_float(static_cast<float>(v));
  } else {
    return static_cast<T>(v);
  }
}

// Spherical linear interpolation along the shorter arc (OpenUSD's GfSlerp),
// computed in double.
template <class T>
struct Lerp<Quat<T>> {
  static Quat<T> apply(const Quat<T>& a, const Quat<T>& b, double alpha) {
    double cos_theta = 0;
    for (std::size_t i = 0; i < 4; ++i) cos_theta += component(a.v[i]) * component(b.v[i]);
    bool flip = false;
    if (cos_theta < 0) {
      cos_theta = -cos_theta;
      flip = true;
    }
    double s0 = 1.0 - alpha;
    double s1 = alpha;
    if (1.0 - cos_theta > 0.00001) {
      const double theta = std::acos(cos_theta);
      const double sin_theta = std::sin(theta);
      s0 = std::sin((1.0 - alpha) * theta) / sin_theta;
      s1 = std::sin(alpha * theta) / sin_theta;
    }
    if (flip) s1 = -s1;
    Quat<T> out;
    for (std::size_t i = 0; i < 4; ++i) out.v[i] = from_component<T>(s0 * component(a.v[i]) + s1 * component(b.v[i]));
    return out;
  }
};
template <class T>
struct Lerp<std::vector<T>> {
  static std::vector<T> apply(const std::vector<T>& a, const std::vector<T>& b, double alpha) {
    std::vector<T> out;
    out.reserve(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out.push_back(Lerp<T>::apply(a[i], b[i], alpha));
    return out;
  }
};

template <class T>
struct Interpolates : std::false_type {};
template <> struct Interpolates<double> : std::true_type {};
template <> struct Interpolates<float> : std::true_type {};
template <> struct Interpolates<Half> : std::true_type {};
template <> struct Interpolates<TimeCode> : std::true_type {};
template <class T, std::size_t N>
struct Interpolates<std::array<T, N>> : std::bool_constant<kIsFloating<T> || std::is_same_v<T, Half>> {};
template <std::size_t N> struct Interpolates<Matrix<N>> : std::true_type {};
template <class T> struct Interpolates<Quat<T>> : std::true_type {};
template <class T> struct Interpolates<std::vector<T>> : Interpolates<T> {};
template <> struct Interpolates<std::vector<bool>> : std::false_type {};

template <class T>
bool same_length(const T&, const T&) { return true; }
template <class T>
bool same_length(const std::vector<T>& a, const std::vector<T>& b) { return a.size() == b.size(); }

// The role name to give an interpolated value: the lower value's, when it
// differs from the plain name of its kind.
std::string role_of(const Value& v) {
  std::string name = v.type_name();
  std::string plain(kind_name(v.kind()));
  if (v.is_array()) plain += "[]";
  return name == plain ? std::string() : name;
}

}  // namespace

// ---- prim index --------------------------------------------------------------

std::vector<const PrimSpec*> PrimIndex::prim_stack() const {
  std::vector<const PrimSpec*> out;
  visit_nodes(root, [&](const PrimIndexNode& node) {
    if (node.site.is_absolute_root()) return;
    for (const auto& layer : node.layer_stack->layers()) {
      if (const PrimSpec* spec = layer->prim_at_path(node.site)) out.push_back(spec);
    }
  });
  return out;
}

std::vector<PrimIndex::SpecAtSite> PrimIndex::specs_at_sites() const {
  std::vector<SpecAtSite> out;
  visit_nodes(root, [&](const PrimIndexNode& node) {
    if (node.site.is_absolute_root()) return;
    const auto& layers = node.layer_stack->layers();
    for (std::size_t i = 0; i < layers.size(); ++i) {
      if (const PrimSpec* spec = layers[i]->prim_at_path(node.site)) {
        out.push_back(SpecAtSite{spec, node.site, node.offset * node.layer_stack->offsets()[i]});
      }
    }
  });
  return out;
}

bool PrimIndex::has_specs() const {
  bool found = false;
  visit_nodes(root, [&](const PrimIndexNode& node) {
    if (!found && !node.site.is_absolute_root()) found = node_has_specs(*node.layer_stack, node.site);
  });
  return found;
}

// ---- composed prim facts -------------------------------------------------------

Specifier compose_specifier(const std::vector<const PrimSpec*>& stack) {
  Specifier out = Specifier::over;
  for (const PrimSpec* spec : stack) {
    if (spec->specifier() == Specifier::def) return Specifier::def;
    if (spec->specifier() == Specifier::class_) out = Specifier::class_;
  }
  return out;
}

std::string compose_type_name(const std::vector<const PrimSpec*>& stack) {
  for (const PrimSpec* spec : stack) {
    if (!spec->type_name().empty()) return spec->type_name();
  }
  return "";
}

bool compose_active(const std::vector<const PrimSpec*>& stack) {
  for (const PrimSpec* spec : stack) {
    if (std::optional<bool> active = spec->active()) return *active;
  }
  return true;
}

std::vector<std::string> compose_property_names(const std::vector<const PrimSpec*>& stack, bool attributes_only,
                                                const std::vector<std::string>& defined_names) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  std::set<std::string> defined(defined_names.begin(), defined_names.end());
  for (const PrimSpec* spec : stack) {
    for (const auto& prop : spec->properties()) {
      if (!seen.insert(prop->name()).second) continue;
      // The strongest spec of a name decides whether it is an attribute,
      // unless the prim's schema defines it.
      if (attributes_only && !prop->is_attribute() && !defined.contains(prop->name())) continue;
      names.push_back(prop->name());
    }
  }
  for (const std::string& name : defined_names) {
    if (seen.insert(name).second) names.push_back(name);
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return dictionary_less(a, b); });
  for (const PrimSpec* spec : stack) {
    if (const auto& order = spec->property_order()) {
      ListOp<std::string> reorder;
      reorder.ordered = *order;
      names = reorder.apply_to(std::move(names));
      break;
    }
  }
  return names;
}

std::vector<const AttributeSpec*> attribute_stack(const std::vector<const PrimSpec*>& stack, std::string_view name) {
  std::vector<const AttributeSpec*> out;
  bool first = true;
  for (const PrimSpec* spec : stack) {
    const PropertySpec* prop = spec->property(name);
    if (!prop) continue;
    if (first && !prop->is_attribute()) return {};
    first = false;
    if (prop->is_attribute()) out.push_back(static_cast<const AttributeSpec*>(prop));
  }
  return out;
}

std::vector<AttributeOpinion> attribute_opinions(const std::vector<PrimIndex::SpecAtSite>& stack,
                                                 std::string_view name) {
  std::vector<AttributeOpinion> out;
  bool first = true;
  for (const auto& [spec, site, offset] : stack) {
    const PropertySpec* prop = spec->property(name);
    if (!prop) continue;
    if (first && !prop->is_attribute()) return {};
    first = false;
    if (prop->is_attribute()) out.push_back(AttributeOpinion{static_cast<const AttributeSpec*>(prop), offset});
  }
  return out;
}

// ---- values ------------------------------------------------------------------

std::optional<Value> resolve_default(const std::vector<const AttributeSpec*>& specs) {
  for (const AttributeSpec* spec : specs) {
    if (const auto& v = spec->default_value()) {
      if (v->is_block()) return std::nullopt;
      return *v;
    }
  }
  return std::nullopt;
}

const AttributeSpec* value_source(const std::vector<const AttributeSpec*>& specs) {
  for (const AttributeSpec* spec : specs) {
    if (!spec->time_samples().empty() || spec->default_value()) return spec;
  }
  return nullptr;
}

std::optional<Value> resolve_at_time(const std::vector<const AttributeSpec*>& specs, double time) {
  const AttributeSpec* source = value_source(specs);
  if (!source) return std::nullopt;
  if (!source->time_samples().empty()) return sample_value(source->time_samples(), time);
  if (source->default_value()->is_block()) return std::nullopt;
  return *source->default_value();
}

namespace {

bool holds_time_codes(const Value& v) {
  return v.holds<TimeCode>() || v.holds<std::vector<TimeCode>>() || v.holds<Dictionary>();
}

// `v` in stage time; values without time codes (big arrays, mostly) are not copied.
void retime_in_place(std::optional<Value>& v, const LayerOffset& offset) {
  if (v && !offset.is_identity() && holds_time_codes(*v)) v = retime_value(*v, offset);
}

const AttributeOpinion* opinion_source(const std::vector<AttributeOpinion>& opinions) {
  for (const AttributeOpinion& o : opinions) {
    if (!o.spec->time_samples().empty() || o.spec->default_value()) return &o;
  }
  return nullptr;
}

}  // namespace

std::optional<Value> resolve_at_stage_time(const std::vector<AttributeOpinion>& opinions, double time) {
  const AttributeOpinion* source = opinion_source(opinions);
  if (!source) return std::nullopt;
  const AttributeSpec& spec = *source->spec;
  std::optional<Value> v;
  if (!spec.time_samples().empty()) {
    // Looked up in the layer's own time codes, as OpenUSD does through the
    // inverse of the layer's offset; the interpolation is the same in both.
    v = sample_value(spec.time_samples(), source->offset.inverse().apply(time));
  } else if (!spec.default_value()->is_block()) {
    v = *spec.default_value();
  }
  retime_in_place(v, source->offset);
  return v;
}

std::optional<Value> resolve_default(const std::vector<AttributeOpinion>& opinions) {
  for (const AttributeOpinion& o : opinions) {
    if (const auto& v = o.spec->default_value()) {
      if (v->is_block()) return std::nullopt;
      std::optional<Value> out = *v;
      retime_in_place(out, o.offset);
      return out;
    }
  }
  return std::nullopt;
}

std::vector<double> stage_sample_times(const std::vector<AttributeOpinion>& opinions) {
  std::vector<double> out;
  const AttributeOpinion* source = opinion_source(opinions);
  if (!source) return out;
  for (double t : source->spec->time_samples().times()) out.push_back(source->offset.apply(t));
  // A positive scale keeps the order; sorting guards against rounding ties.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::pair<double, std::optional<Value>>> stage_samples(const std::vector<AttributeOpinion>& opinions) {
  std::vector<std::pair<double, std::optional<Value>>> out;
  const AttributeOpinion* source = opinion_source(opinions);
  if (!source) return out;
  out.reserve(source->spec->time_samples().size());
  for (const auto& [t, v] : source->spec->time_samples()) {
    std::optional<Value> value = v.is_block() ? std::nullopt : std::optional<Value>(v);
    retime_in_place(value, source->offset);
    out.emplace_back(source->offset.apply(t), std::move(value));
  }
  // A positive scale keeps the order; a stable sort guards against rounding ties.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

Value retime_value(const Value& value, const LayerOffset& offset) {
  if (offset.is_identity()) return value;
  if (value.holds<TimeCode>()) return Value::make(TimeCode{offset.apply(value.get<TimeCode>().value)});
  if (value.holds<std::vector<TimeCode>>()) {
    std::vector<TimeCode> times = value.get<std::vector<TimeCode>>();
    for (TimeCode& t : times) t.value = offset.apply(t.value);
    return Value::make(std::move(times));
  }
  if (value.holds<Dictionary>()) {
    Dictionary d = value.get<Dictionary>();
    for (DictEntry& e : d.entries) e.value = retime_value(e.value, offset);
    return Value(std::move(d));
  }
  return value;
}

std::optional<Value> sample_value(const TimeSamples& samples, double time) {
  if (samples.empty()) return std::nullopt;
  auto held = [&samples](std::size_t i) -> std::optional<Value> {
    if (samples.is_block(i)) return std::nullopt;
    return samples.value(i);
  };
  const std::span<const double> times = samples.times();
  const std::size_t upper = samples.lower_bound(time);
  if (upper != times.size() && times[upper] == time) return held(upper);
  if (upper == 0) return held(upper);
  if (upper == times.size()) return held(upper - 1);
  const std::size_t lower = upper - 1;
  if (samples.is_block(lower) || samples.is_block(upper)) return held(lower);
  const double alpha = (time - times[lower]) / (times[upper] - times[lower]);
  Value before = samples.value(lower);
  if (std::optional<Value> v = interpolate(before, samples.value(upper), alpha)) return v;
  return before;
}

std::optional<Value> sample_value(const std::map<double, Value>& samples, double time) {
  return sample_value(TimeSamples(samples), time);
}

std::optional<Value> interpolate(const Value& lower, const Value& upper, double alpha) {
  return lower.visit([&](const auto& a) -> std::optional<Value> {
    using T = std::decay_t<decltype(a)>;
    if constexpr (Interpolates<T>::value) {
      if (!upper.holds<T>()) return std::nullopt;
      const T& b = upper.get<T>();
      if (!same_length(a, b)) return std::nullopt;
      return Value::make(Lerp<T>::apply(a, b, alpha), role_of(lower));
    } else {
      return std::nullopt;
    }
  });
}

// ---- names -------------------------------------------------------------------

bool dictionary_less(std::string_view lhs, std::string_view rhs) {
  // Tie-breaks, taken from the first place where they occur: case (upper
  // first) and the length of equal-valued digit runs (shorter first).
  int tie = 0;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < lhs.size() && j < rhs.size()) {
    const auto a = static_cast<unsigned char>(lhs[i]);
    const auto b = static_cast<unsigned char>(rhs[j]);
    if (is_digit(a) && is_digit(b)) {
      std::size_t ie = i;
      std::size_t je = j;
      while (ie < lhs.size() && is_digit(static_cast<unsigned char>(lhs[ie]))) ++ie;
      while (je < rhs.size() && is_digit(static_cast<unsigned char>(rhs[je]))) ++je;
      std::size_t is = i;
      std::size_t js = j;
      while (is + 1 < ie && lhs[is] == '0') ++is;
      while (js + 1 < je && rhs[js] == '0') ++js;
      const std::string_view da = lhs.substr(is, ie - is);
      const std::string_view db = rhs.substr(js, je - js);
      if (da.size() != db.size()) return da.size() < db.size();
      if (da != db) return da < db;
      if (tie == 0 && (ie - i) != (je - j)) tie = (ie - i) < (je - j) ? -1 : 1;
      i = ie;
      j = je;
      continue;
    }
    const unsigned char fa = fold(a);
    const unsigned char fb = fold(b);
    if (fa != fb) return fa < fb;
    if (tie == 0 && a != b) tie = a < b ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < lhs.size() || j < rhs.size()) return i == lhs.size();
  return tie < 0;
}

// ---- composer ----------------------------------------------------------------

Composer::Composer(std::shared_ptr<Layer> root) {
  std::vector<std::string> warnings;
  root_stack_ = LayerStack::build(std::move(root), warnings);
  for (std::string& w : warnings) warn(std::move(w));
  layer_stacks_[root_stack_->root().get()] = root_stack_;
}

void Composer::warn(std::string message) const {
  if (warned_.insert(message).second) warnings_.push_back(std::move(message));
}

PrimIndex Composer::pseudo_root() const {
  PrimIndex index;
  index.root.layer_stack = root_stack_;
  index.root.site = Path::absolute_root();
  return index;
}

std::optional<PrimIndex> Composer::child(const PrimIndex& parent, std::string_view name) const {
  return child_in(parent, name);
}

std::optional<PrimIndex> Composer::index_at(const Path& path) const {
  if (!path.is_absolute()) return std::nullopt;
  if (path.is_absolute_root()) return pseudo_root();
  if (!path.is_prim_path() || path.contains_variant_selection()) return std::nullopt;
  std::optional<PrimIndex> parent = index_at(path.parent());
  if (!parent) return std::nullopt;
  return child_in(*parent, path.name());
}

std::optional<PrimIndex> Composer::index_in(const std::shared_ptr<const LayerStack>& stack, const Path& path) const {
  if (path.is_absolute_root()) {
    PrimIndex index;
    index.root.layer_stack = stack;
    index.root.site = path;
    return index;
  }
  // Compose down from the pseudo-root so that arcs on ancestors of `path`
  // in that stack are part of its index.
  std::optional<PrimIndex> parent = index_in(stack, path.parent());
  if (!parent) return std::nullopt;
  return child_in(*parent, path.name());
}

namespace {

// The node mapped to child `name`: every site one level down. Nodes whose
// sites hold no spec and lead to none are dropped; the root node is kept.
std::optional<PrimIndexNode> map_to_child(const PrimIndexNode& node, std::string_view name, bool is_root) {
  PrimIndexNode out;
  out.layer_stack = node.layer_stack;
  out.site = node.site.append_child(name);
  out.arc = node.arc;
  out.namespace_depth = node.namespace_depth;
  out.sibling_order = node.sibling_order;
  out.offset = node.offset;
  for (const PrimIndexNode& c : node.children) {
    if (std::optional<PrimIndexNode> m = map_to_child(c, name, false)) out.children.push_back(std::move(*m));
  }
  if (!is_root && out.children.empty() && !node_has_specs(*out.layer_stack, out.site)) return std::nullopt;
  return out;
}

// Puts the times of a grafted subtree, relative to its own root, under
// `outer` (the map from that root's time codes to the index's).
void retime(PrimIndexNode& node, const LayerOffset& outer) {
  node.offset = outer * node.offset;
  for (PrimIndexNode& c : node.children) retime(c, outer);
}

bool stronger_sibling(const PrimIndexNode& a, const PrimIndexNode& b) {
  if (a.arc != b.arc) return a.arc < b.arc;
  if (a.namespace_depth != b.namespace_depth) return a.namespace_depth > b.namespace_depth;
  return a.sibling_order < b.sibling_order;
}

}  // namespace

std::optional<PrimIndex> Composer::child_in(const PrimIndex& parent, std::string_view name) const {
  if (!is_valid_identifier(name)) return std::nullopt;
  PrimIndex index;
  index.root = *map_to_child(parent.root, name, true);
  std::vector<Site> chain;
  add_arcs(index.root, chain);
  if (!index.has_specs()) return std::nullopt;
  return index;
}

void Composer::add_arcs(PrimIndexNode& node, std::vector<Site>& chain) const {
  chain.push_back(Site{node.layer_stack.get(), node.site});
  // Arcs reaching this site from ancestors were mapped down already; only the
  // mapped children get their own arcs added (new arcs come complete).
  for (PrimIndexNode& c : node.children) add_arcs(c, chain);
  std::vector<PrimIndexNode> arcs;
  add_arcs_of_kind(node, chain, ArcType::reference, arcs);
  add_arcs_of_kind(node, chain, ArcType::payload, arcs);
  chain.pop_back();
  if (arcs.empty()) return;
  for (PrimIndexNode& a : arcs) node.children.push_back(std::move(a));
  std::stable_sort(node.children.begin(), node.children.end(), stronger_sibling);
}

void Composer::add_arcs_of_kind(PrimIndexNode& node, std::vector<Site>& chain, ArcType arc,
                                std::vector<PrimIndexNode>& out) const {
  // Compose the list op from the weakest layer to the strongest, remembering
  // which layer authored each item: its asset path is anchored there.
  std::vector<Reference> items;
  std::vector<std::pair<Reference, const Layer*>> authors;
  const auto& layers = node.layer_stack->layers();
  bool any = false;
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    const PrimSpec* spec = (*it)->prim_at_path(node.site);
    if (!spec) continue;
    ReferenceListOp op = arc == ArcType::payload ? spec->payloads() : spec->references();
    if (op.empty()) continue;
    any = true;
    items = op.apply_to(std::move(items));
    for (const auto* list : {&op.explicit_items, &op.added, &op.prepended, &op.appended}) {
      for (const Reference& r : *list) {
        auto found = std::find_if(authors.begin(), authors.end(), [&](const auto& p) { return p.first == r; });
        if (found != authors.end()) {
          found->second = it->get();
        } else {
          authors.emplace_back(r, it->get());
        }
      }
    }
  }
  if (!any) return;
  const int depth = path_depth(node.site);
  int order = 0;
  for (const Reference& ref : items) {
    ++order;
    const Layer* author = node.layer_stack->root().get();
    for (const auto& [r, layer] : authors) {
      if (r == ref) author = layer;
    }
    const std::string where = author->identifier() + ": " + describe_arc(arc, ref) + " on <" + node.site.text() + ">";
    std::shared_ptr<const LayerStack> target_stack = node.layer_stack;
    if (!ref.asset_path.empty()) {
      std::string error;
      target_stack = stack_for_asset(*author, ref.asset_path, error);
      if (!target_stack) {
        warn(where + " skipped: " + error);
        continue;
      }
    }
    Path target = ref.prim_path;
    if (target.empty()) {
      if (ref.asset_path.empty()) {
        warn(where + " skipped: an internal reference needs a prim path");
        continue;
      }
      std::optional<std::string> dp = target_stack->root()->default_prim();
      if (!dp || !is_valid_identifier(*dp)) {
        warn(where + " skipped: " + target_stack->root()->identifier() + " has no default prim");
        continue;
      }
      target = Path::absolute_root().append_child(*dp);
    }
    if (!target.is_absolute() || !target.is_prim_path() || target.contains_variant_selection()) {
      warn(where + " skipped: the target is not an absolute prim path");
      continue;
    }
    auto related = [&](const Site& s) {
      return s.layer_stack == target_stack.get() && (s.path.has_prefix(target) || target.has_prefix(s.path));
    };
    if (std::any_of(chain.begin(), chain.end(), related) || std::any_of(active_.begin(), active_.end(), related)) {
      warn(where + " skipped: it leads back to itself (cycle)");
      continue;
    }
    if (active_.size() >= kMaxArcDepth) {
      warn(where + " skipped: arcs nested too deeply");
      continue;
    }
    active_.insert(active_.end(), chain.begin(), chain.end());
    std::optional<PrimIndex> target_index;
    try {
      target_index = index_in(target_stack, target);
    } catch (...) {
      active_.resize(active_.size() - chain.size());
      throw;
    }
    active_.resize(active_.size() - chain.size());
    if (!target_index) {
      warn(where + " skipped: no prim <" + target.text() + "> in " + target_stack->root()->identifier());
      continue;
    }
    // The target's times map into the authoring layer's (rate ratio, then
    // the arc's offset), then through that layer's place in this stack.
    const double source_tcps = time_codes_per_second(*author);
    const double target_tcps = time_codes_per_second(*target_stack->root());
    std::optional<LayerOffset> local = arc_time_offset(ref.offset, source_tcps, target_tcps);
    if (!local) {
      warn(where + ": layer offset (offset = " + format_double(ref.offset.offset) + "; scale = " +
           format_double(ref.offset.scale) + ") ignored: it must be finite with a positive scale");
      local = arc_time_offset(LayerOffset{}, source_tcps, target_tcps);
    }
    PrimIndexNode grafted = std::move(target_index->root);
    grafted.arc = arc;
    grafted.namespace_depth = depth;
    grafted.sibling_order = order;
    retime(grafted, node.offset * node.layer_stack->offset_of(author) * *local);
    out.push_back(std::move(grafted));
  }
}

std::shared_ptr<const LayerStack> Composer::stack_for_asset(const Layer& anchor, const std::string& asset,
                                                            std::string& error) const {
  const std::string key = anchor_asset_path(anchor, asset);
  auto cached = asset_stacks_.find(key);
  if (cached == asset_stacks_.end()) {
    std::shared_ptr<const LayerStack> stack;
    std::string reason;
    std::shared_ptr<Layer> layer = open_layer_for_composition(anchor, asset, reason);
    if (layer) {
      auto known = layer_stacks_.find(layer.get());
      if (known != layer_stacks_.end()) {
        stack = known->second;
      } else {
        std::vector<std::string> warnings;
        stack = LayerStack::build(layer, warnings);
        for (std::string& w : warnings) warn(std::move(w));
        layer_stacks_[layer.get()] = stack;
      }
    }
    cached = asset_stacks_.emplace(key, std::make_pair(stack, reason)).first;
  }
  error = cached->second.second;
  return cached->second.first;
}

std::vector<std::string> Composer::child_names(const PrimIndex& index) const {
  std::vector<std::pair<const LayerStack*, Path>> nodes;
  visit_nodes(index.root, [&](const PrimIndexNode& n) { nodes.emplace_back(n.layer_stack.get(), n.site); });
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (auto n = nodes.rbegin(); n != nodes.rend(); ++n) {
    const auto& layers = n->first->layers();
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
      const Layer& layer = **it;
      const std::optional<std::vector<std::string>>* order = nullptr;
      if (n->second.is_absolute_root()) {
        for (const auto& p : layer.root_prims()) {
          if (seen.insert(p->name()).second) names.push_back(p->name());
        }
        order = &layer.root_prim_order();
      } else {
        const PrimSpec* spec = layer.prim_at_path(n->second);
        if (!spec) continue;
        for (const auto& p : spec->children()) {
          if (seen.insert(p->name()).second) names.push_back(p->name());
        }
        order = &spec->name_children_order();
      }
      if (*order) {
        ListOp<std::string> reorder;
        reorder.ordered = **order;
        names = reorder.apply_to(std::move(names));
      }
    }
  }
  return names;
}

}  // namespace usd
