#include "platform/schema_migration.h"

#include <array>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "usd/errors.h"
#include "usd/fitted_value.h"
#include "usd/layer.h"
#include "usd/stage.h"
#include "usd/value.h"

namespace platform {
namespace {

// The product, result and target pairs the twin reader and writers use, then
// the baseline attributes that the baseline readers look up by legacy name.
constexpr std::array<NamePair, 21> kPairs = {{
    {"vehicleName", "ovimel:product:name"},
    {"frontalArea", "ovimel:product:reference_area_m2"},
    {"vehicleMass", "ovimel:product:mass_kg"},
    {"rollingResistance", "ovimel:product:rolling_resistance"},
    {"batteryCapacity", "ovimel:product:battery_capacity_kwh"},
    {"currentCd", "ovimel:current:cd"},
    {"targetCd", "ovimel:target:cd"},
    {"targetLateralG", "ovimel:target:lateral_g"},
    {"targetYawRateDps", "ovimel:target:yaw_rate_dps"},
    {"targetRollAngleDeg", "ovimel:target:roll_angle_deg"},
    {"baselineCd", "ovimel:baseline:cd"},
    {"baselineCl", "ovimel:baseline:cl"},
    {"baselineCmPitch", "ovimel:baseline:cm_pitch"},
    {"baselineCells", "ovimel:baseline:cells"},
    {"baselineLateralG", "ovimel:baseline:lateral_g"},
    {"baselineYawRateDps", "ovimel:baseline:yaw_rate_dps"},
    {"baselineRollAngleDeg", "ovimel:baseline:roll_angle_deg"},
    {"baselineTimestamp", "ovimel:baseline:timestamp"},
    {"baselineGateStatus", "ovimel:baseline:gate_status"},
    {"baselineDomains", "ovimel:baseline:domains"},
    {"baselineHistory", "ovimel:baseline:history"},
}};

base::Record number(double v) { return base::Record(v); }

template <class T>
base::Record scalar_to_record(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return base::Record(v);
  } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int32_t> ||
                       std::is_same_v<T, std::int64_t>) {
    return base::Record(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
    return base::Record(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_same_v<T, usd::Half>) {
    return number(static_cast<double>(v.value));
  } else if constexpr (std::is_same_v<T, float>) {
    return number(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, double>) {
    return number(v);
  } else if constexpr (std::is_same_v<T, usd::TimeCode>) {
    return number(v.value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return base::Record(v);
  } else if constexpr (std::is_same_v<T, usd::Token>) {
    return base::Record(v.text);
  } else if constexpr (std::is_same_v<T, usd::AssetPath>) {
    return base::Record(v.path);
  } else if constexpr (std::is_same_v<T, usd::Path>) {
    return base::Record(v.text());
  } else {
    return nullptr;
  }
}

template <class T>
struct IsStdArray : std::false_type {};
template <class T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

base::Record to_record_any(const usd::Value& value);

template <class T>
base::Record element_to_record(const T& v) {
  if constexpr (IsStdArray<T>::value) {
    base::Record list = base::Record::array();
    for (const auto& x : v) list.push_back(element_to_record(x));
    return list;
  } else if constexpr (std::is_same_v<T, usd::Quath> || std::is_same_v<T, usd::Quatf> ||
                       std::is_same_v<T, usd::Quatd>) {
    return element_to_record(v.v);
  } else if constexpr (std::is_same_v<T, usd::Matrix2d> || std::is_same_v<T, usd::Matrix3d> ||
                       std::is_same_v<T, usd::Matrix4d>) {
    constexpr std::size_t n = std::is_same_v<T, usd::Matrix2d> ? 2 : std::is_same_v<T, usd::Matrix3d> ? 3 : 4;
    base::Record rows = base::Record::array();
    for (std::size_t r = 0; r < n; ++r) {
      base::Record row = base::Record::array();
      for (std::size_t c = 0; c < n; ++c) row.push_back(v.m[r * n + c]);
      rows.push_back(std::move(row));
    }
    return rows;
  } else if constexpr (std::is_same_v<T, usd::Dictionary>) {
    base::Record rec = base::Record::object();
    for (const usd::DictEntry& e : v.entries) rec[e.key] = to_record_any(e.value);
    return rec;
  } else {
    return scalar_to_record(v);
  }
}

base::Record to_record_any(const usd::Value& value) {
  return value.visit(
      [](const auto& v) -> base::Record {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, usd::ValueBlock>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
          base::Record list = base::Record::array();
          for (bool b : v) list.push_back(b);
          return list;
        } else if constexpr (IsVector<T>::value) {
          using E = typename T::value_type;
          if constexpr (std::is_same_v<E, usd::SubLayer>) {
            base::Record list = base::Record::array();
            for (const auto& s : v) list.push_back(s.asset_path);
            return list;
          } else {
            base::Record list = base::Record::array();
            for (const auto& x : v) list.push_back(element_to_record(x));
            return list;
          }
        } else if constexpr (std::is_same_v<T, usd::RawText>) {
          return base::Record(v.text);
        } else if constexpr (std::is_same_v<T, usd::TokenListOp> || std::is_same_v<T, usd::StringListOp> ||
                             std::is_same_v<T, usd::PathListOp> || std::is_same_v<T, usd::ReferenceListOp>) {
          return nullptr;  // list edits are composition data, never attribute values
        } else {
          return element_to_record(v);
        }
      });
}

// The value as the existing attribute's type can hold it: a number narrowed
// for float and half attributes, a text as a token for token attributes.
usd::Value fit_number(const usd::AttributeSpec& attr, double value) {
  return usd::fitted_number(attr.type_name(), value);
}

usd::Value fit_text(const usd::AttributeSpec& attr, std::string_view value) {
  return usd::fitted_text(attr.type_name(), value);
}

usd::AttributeSpec& find_or_create(usd::PrimSpec& spec, const std::string& name, std::string_view type) {
  if (usd::AttributeSpec* attr = spec.attribute(name)) return *attr;
  return spec.create_attribute(name, type, usd::AttributeOptions{.custom = false, .uniform = false});
}

// The legacy attribute that an older writer left on the same spec beside the
// twin. It gets the new value too, so that tools reading raw names (the
// benchmark comparison, older platform code) never see a stale result; an
// attribute of a type that cannot hold the value is left alone.
usd::AttributeSpec* legacy_sibling(usd::PrimSpec& spec, std::string_view legacy_name, bool number) {
  if (new_name(legacy_name) == legacy_name) return nullptr;
  usd::AttributeSpec* legacy = spec.attribute(legacy_name);
  if (legacy == nullptr) return nullptr;
  const std::string& type = legacy->type_name();
  const bool fits = number ? (type == "double" || type == "float" || type == "half")
                           : (type == "string" || type == "token");
  return fits ? legacy : nullptr;
}

}  // namespace

std::span<const NamePair> name_pairs() { return kPairs; }

std::string new_name(std::string_view legacy_name) {
  for (const NamePair& p : name_pairs()) {
    if (p.legacy == legacy_name) return std::string(p.namespaced);
  }
  return std::string(legacy_name);
}

base::Record get_attr(const usd::Prim& prim, std::string_view legacy_name, const base::Record& default_value) {
  const std::string twin = new_name(legacy_name);
  auto value_of = [&prim](std::string_view name) -> std::optional<usd::Value> {
    usd::Attribute attr = prim.attribute(name);
    if (!attr) return std::nullopt;
    return attr.get();
  };
  if (twin != legacy_name) {
    if (std::optional<usd::Value> v = value_of(twin)) return value_to_record(*v);
  }
  if (std::optional<usd::Value> v = value_of(legacy_name)) return value_to_record(*v);
  return default_value;
}

void write_attr(usd::PrimSpec& spec, std::string_view legacy_name, double value) {
  usd::AttributeSpec& attr = find_or_create(spec, new_name(legacy_name), "double");
  attr.set_default(fit_number(attr, value));
  if (usd::AttributeSpec* legacy = legacy_sibling(spec, legacy_name, true)) legacy->set_default(fit_number(*legacy, value));
}

void write_attr(usd::PrimSpec& spec, std::string_view legacy_name, std::string_view value) {
  usd::AttributeSpec& attr = find_or_create(spec, new_name(legacy_name), "string");
  attr.set_default(fit_text(attr, value));
  if (usd::AttributeSpec* legacy = legacy_sibling(spec, legacy_name, false)) legacy->set_default(fit_text(*legacy, value));
}

base::Record value_to_record(const usd::Value& value) { return to_record_any(value); }

}  // namespace platform
