#include "usd/compose.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <type_traits>

#include "usd/errors.h"
#include "usd/layer_registry.h"

namespace usd {

namespace {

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

// ---- composed prim facts -------------------------------------------------------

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

}  // namespace usd
