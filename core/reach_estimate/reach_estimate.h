// The EV highway-range estimate: how far the product and each benchmark
// vehicle under its `Competitors` prim get on one battery charge at a steady
// 120 km/h, and how the product compares.
//
//   base::Record report = core::reach_estimate::range_competitiveness(vehicle, "products/sedan/sedan.usda", 0.30);
//   report["range_km"];        // 488.9 for 2.2 m² and 1800 kg
//   report["competitors"][0];  // {"name", "cd", "cda", "range_km", "delta_km"}
#pragma once

#include <filesystem>

#include "base/record.h"

namespace core::reach_estimate {

// Air density (kg/m³), highway speed (m/s: 120 km/h written as 33.33),
// gravitational acceleration (m/s²), drivetrain efficiency, auxiliary load (kW).
inline constexpr double kRho = 1.225;
inline constexpr double kVHighway = 33.33;
inline constexpr double kG = 9.81;
inline constexpr double kEta = 0.85;
inline constexpr double kAuxPowerKw = 0.7;

// The RangeReport of the product whose VehicleSpec is `vehicle` and whose
// root USD file is `usd_path`, for drag coefficient `cd`. Keys in order:
// "product", "cd", "cda", "range_km", "battery_kwh", "crr", "aux_power_kw",
// "mass_kg", "frontal_area", "competitors", "sensitivity_per_0_01_cd",
// "range_at_target_cd", "target_cd". Rolling resistance and battery capacity
// come from the stage (namespaced attribute, else legacy, else 0.009 / 0.01
// for a competitor and 100.0 kWh); each competitor is one child of
// <default prim>/Competitors with a non-zero drag coefficient and frontal
// area: {"name", "cd", "cda", "range_km", "delta_km"}. Drag areas are rounded
// to 3 decimals, ranges and differences to 1 (half to even).
//
// Reads the stage and changes nothing. Throws base::TypeError "vehicle must
// be a dict, not '<kind>'" for a vehicle that is not a record, then
// base::KeyError "'frontal_area'" / "'mass'" for a missing key (before the
// stage is opened) and "'target_cd'" at the end; base::TypeError for a
// vehicle or competitor value that is not a number; the float() errors of an
// attribute value that cannot be read as a number; base::RuntimeError "No
// default prim in <path>"; and the USD library's errors unchanged.
[[nodiscard]] base::Record range_competitiveness(const base::Record& vehicle, const std::filesystem::path& usd_path,
                                                 double cd);

namespace detail {

// Range in km of a vehicle with drag area `cda` (m²), mass `m` (kg), rolling
// resistance `crr` and battery `batt` (kWh); 0 when the consumption is not
// positive (or not a number).
[[nodiscard]] double est_range_km(double cda, double m, double crr, double batt);

}  // namespace detail

}  // namespace core::reach_estimate
