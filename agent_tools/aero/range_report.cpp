#include <string>
#include <vector>

#include "agent_tools/aero/aero.h"
#include "base/errors.h"
#include "base/value_text.h"

namespace agent_tools::aero::detail {
namespace {

const base::Record& field(const base::Record& record, std::string_view key) {
  const base::Record* value = record.is_object() ? base::find(record, key) : nullptr;
  if (value == nullptr) throw base::KeyError("'" + std::string(key) + "'");
  return *value;
}

// A number for a fixed-point format; other kinds cannot take one.
double number(const base::Record& value) {
  if (!base::is_number(value) && !value.is_boolean()) {
    throw base::ValueError("Unknown format code 'f' for object of type '" + std::string(base::type_name(value)) +
                           "'");
  }
  return base::to_float(value);
}

std::string fixed_field(const base::Record& record, std::string_view key, int decimals) {
  return base::fixed(number(field(record, key)), decimals);
}

std::string text_field(const base::Record& record, std::string_view key) {
  return base::value_text(field(record, key));
}

std::string cda_verdict(const base::Record& cda) {
  if (!base::is_number(cda) && !cda.is_boolean()) {
    throw base::TypeError("'>' not supported between instances of '" + std::string(base::type_name(cda)) +
                          "' and 'float'");
  }
  const double value = base::to_float(cda);
  if (value > 0.9) return "   CdA significantly above segment — major range penalty vs competitors";
  if (value > 0.85) return "   CdA above segment average — moderate range disadvantage";
  return "   CdA competitive within segment";
}

}  // namespace

std::string format_range_report(const base::Record& report, const std::string& vname) {
  // Each line is built piece by piece, left to right, so a missing field is
  // reported in reading order.
  const std::string rule(60, '=');
  std::vector<std::string> lines{rule, vname + " RANGE COMPETITIVENESS ANALYSIS", rule};
  std::string line = "Assumptions: ";
  line += fixed_field(report, "battery_kwh", 1);
  line += " kWh battery, 120 km/h highway cruise, Crr=";
  line += text_field(report, "crr");
  line += ", aux=";
  line += text_field(report, "aux_power_kw");
  line += " kW";
  lines.push_back(line);
  lines.emplace_back();
  lines.push_back(vname + ":");
  line = "   Cd = ";
  line += fixed_field(report, "cd", 4);
  line += " | Aref = ";
  line += text_field(report, "frontal_area");
  line += " m² | CdA = ";
  line += fixed_field(report, "cda", 3);
  line += " m²";
  lines.push_back(line);
  lines.push_back("   Mass = " + fixed_field(report, "mass_kg", 0) + " kg");
  lines.push_back("   Est. highway range = " + fixed_field(report, "range_km", 0) + " km");
  lines.emplace_back();
  lines.push_back("COMPETITOR COMPARISON:");
  for (const base::Record& c : field(report, "competitors")) {
    line = "   ";
    line += text_field(c, "name");
    line += ": Cd=";
    line += text_field(c, "cd");
    line += ", CdA=";
    line += fixed_field(c, "cda", 3);
    line += " m², range=";
    line += fixed_field(c, "range_km", 0);
    line += " km (Δ ";
    line += base::fixed_signed(number(field(c, "delta_km")), 0);
    line += " km vs " + vname + ")";
    lines.push_back(line);
  }
  lines.emplace_back();
  lines.push_back("RANGE IMPACT SENSITIVITY:");
  lines.push_back("   Every 0.01 Cd reduction = ~" + fixed_field(report, "sensitivity_per_0_01_cd", 1) +
                  " km extra range");
  line = "   Target Cd (";
  line += text_field(report, "target_cd");
  line += ") would give: ";
  line += fixed_field(report, "range_at_target_cd", 0);
  line += " km range";
  lines.push_back(line);
  lines.emplace_back();
  lines.push_back(cda_verdict(field(report, "cda")));
  lines.emplace_back();
  lines.push_back(rule);

  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace agent_tools::aero::detail
