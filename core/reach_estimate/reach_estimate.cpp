#include "core/reach_estimate/reach_estimate.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/value_text.h"
#include "platform/schema_migration.h"
#include "usd/stage.h"
#include "usd/value.h"

namespace core::reach_estimate {
namespace {

constexpr double kProductCrr = 0.009;
constexpr double kCompetitorCrr = 0.01;
constexpr double kBatteryKwh = 100.0;

// The value an attribute holds as a record, or null when the prim has no such
// attribute or it has no value.
base::Record attribute_value(const usd::Prim& prim, std::string_view name) {
  const usd::Attribute attr = prim.attribute(name);
  if (!attr || !attr.has_value()) return nullptr;
  const std::optional<usd::Value> value = attr.get();
  if (!value) return nullptr;
  return platform::value_to_record(*value);
}

// Any value the attribute holds counts, zero included; a text is parsed as a
// number, and a value that cannot be read as one ends the estimate.
double read_double(const usd::Prim& prim, std::string_view name, double fallback) {
  const base::Record value = attribute_value(prim, name);
  if (value.is_null()) return fallback;
  return base::to_float(value);
}

// The legacy attribute is read first and is the namespaced one's fallback.
double read_with_legacy(const usd::Prim& prim, std::string_view namespaced, std::string_view legacy,
                        double fallback) {
  const double legacy_value = read_double(prim, legacy, fallback);
  return read_double(prim, namespaced, legacy_value);
}

// The first value that is present and true (not zero, not empty), else `fallback`.
base::Record first_set(const usd::Prim& prim, std::string_view namespaced, std::string_view legacy,
                       base::Record fallback) {
  base::Record value = attribute_value(prim, namespaced);
  if (base::truthy(value)) return value;
  value = attribute_value(prim, legacy);
  if (base::truthy(value)) return value;
  return fallback;
}

// A value that takes part in the arithmetic: a number (a boolean as 1 or 0).
double number(const base::Record& value, std::string_view what) {
  if (base::is_number(value) || value.is_boolean()) return base::to_float(value);
  throw base::kind_error(what, "a number", value);
}

const base::Record& required(const base::Record& vehicle, std::string_view key) {
  const base::Record* value = base::find(vehicle, key);
  if (value == nullptr) throw base::KeyError(base::literal_form(key));
  return *value;
}

}  // namespace

namespace detail {

double est_range_km(double cda, double m, double crr, double batt) {
  const double aero_force = 0.5 * kRho * cda * (kVHighway * kVHighway);
  const double rolling_force = crr * m * kG;
  const double total_force = aero_force + rolling_force;
  const double power_kw = total_force * kVHighway / (kEta * 1000.0) + kAuxPowerKw;
  const double consumption_kwh_per_km = power_kw / (kVHighway * 3.6);
  // Written so that NaN also gives 0.
  if (!(consumption_kwh_per_km > 0)) return 0.0;
  return batt / consumption_kwh_per_km;
}

}  // namespace detail

base::Record range_competitiveness(const base::Record& vehicle, const std::filesystem::path& usd_path, double cd) {
  base::require_dict(vehicle, "vehicle");
  const base::Record& aref_value = required(vehicle, "frontal_area");
  const base::Record& mass_value = required(vehicle, "mass");
  const double aref = number(aref_value, "frontal_area");
  const double mass = number(mass_value, "mass");
  const double cda_own = cd * aref;

  const std::string path_text = usd_path.string();
  const std::shared_ptr<usd::Stage> stage = usd::Stage::open(path_text);
  const usd::Prim own_prim = stage->default_prim();
  if (!own_prim) throw base::RuntimeError("No default prim in " + path_text);

  const double crr = read_with_legacy(own_prim, "ovimel:product:rolling_resistance", "rollingResistance", kProductCrr);
  const double battery_kwh =
      read_with_legacy(own_prim, "ovimel:product:battery_capacity_kwh", "batteryCapacity", kBatteryKwh);
  const double own_range = detail::est_range_km(cda_own, mass, crr, battery_kwh);

  base::Record competitors = base::Record::array();
  const usd::Prim group = stage->prim_at_path(own_prim.path().text() + "/Competitors");
  if (group) {
    for (const usd::Prim& child : group.children()) {
      const base::Record name = first_set(child, "ovimel:product:name", "vehicleName", child.name());
      const base::Record comp_cd = first_set(child, "ovimel:current:cd", "currentCd", 0);
      const base::Record comp_area = first_set(child, "ovimel:product:reference_area_m2", "frontalArea", 0);
      const base::Record comp_mass = first_set(child, "ovimel:product:mass_kg", "vehicleMass", 0);
      const double comp_crr = read_with_legacy(child, "ovimel:product:rolling_resistance", "rollingResistance",
                                               kCompetitorCrr);
      const double comp_batt =
          read_with_legacy(child, "ovimel:product:battery_capacity_kwh", "batteryCapacity", kBatteryKwh);
      if (!base::truthy(comp_cd) || !base::truthy(comp_area)) continue;

      const double comp_cda = number(comp_cd, "cd") * number(comp_area, "frontal_area");
      const double comp_range = detail::est_range_km(comp_cda, number(comp_mass, "mass"), comp_crr, comp_batt);
      base::Record entry = base::Record::object();
      entry["name"] = name;
      entry["cd"] = comp_cd;
      entry["cda"] = base::round_half_even(comp_cda, 3);
      entry["range_km"] = base::round_half_even(comp_range, 1);
      entry["delta_km"] = base::round_half_even(own_range - comp_range, 1);
      competitors.push_back(std::move(entry));
    }
  }

  const double sensitivity = detail::est_range_km(cda_own - 0.01 * aref, mass, crr, battery_kwh) - own_range;
  const base::Record& target_cd_value = required(vehicle, "target_cd");
  const double range_at_target =
      detail::est_range_km(number(target_cd_value, "target_cd") * aref, mass, crr, battery_kwh);

  base::Record report = base::Record::object();
  const base::Record* vehicle_name = base::find(vehicle, "vehicle_name");
  report["product"] = (vehicle_name != nullptr && base::truthy(*vehicle_name)) ? *vehicle_name
                                                                               : base::Record(own_prim.name());
  report["cd"] = cd;
  report["cda"] = base::round_half_even(cda_own, 3);
  report["range_km"] = base::round_half_even(own_range, 1);
  report["battery_kwh"] = battery_kwh;
  report["crr"] = crr;
  report["aux_power_kw"] = kAuxPowerKw;
  report["mass_kg"] = mass_value;
  report["frontal_area"] = aref_value;
  report["competitors"] = std::move(competitors);
  report["sensitivity_per_0_01_cd"] = base::round_half_even(sensitivity, 1);
  report["range_at_target_cd"] = base::round_half_even(range_at_target, 1);
  report["target_cd"] = target_cd_value;
  return report;
}

}  // namespace core::reach_estimate
