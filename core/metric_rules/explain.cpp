// The human-readable derivation chain of one manoeuvre's KPIs.
#include <string>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "base/record.h"
#include "base/value_text.h"
#include "core/metric_rules/metric_rules.h"

namespace core::metric_rules {
namespace {

std::string target_part(const KpiDefinition& kpi) {
  if (kpi.target_attr && !kpi.target_attr->empty()) return "target=" + *kpi.target_attr;
  // A false or zero target is still a target.
  if (kpi.target_value) {
    return "target_value=" + std::visit([](auto v) { return base::value_text(v); }, *kpi.target_value);
  }
  return "target=(no-target)";
}

std::string gate_part(const KpiDefinition& kpi) {
  if (!kpi.gate || !base::truthy(*kpi.gate)) return "  gate=(report-only)";
  if (!kpi.gate->is_object()) {
    throw base::TypeError("gate of KPI " + base::literal_form(kpi.name) + " must be a record, not '" +
                          std::string(base::type_name(*kpi.gate)) + "'");
  }
  std::string out = "  gate=(" + base::value_text(base::get(*kpi.gate, "operator"));
  if (const base::Record* tolerance = base::find(*kpi.gate, "tolerance"); tolerance && !tolerance->is_null()) {
    out += ", tol=" + base::value_text(*tolerance);
  }
  return out + ")";
}

void add_test_conditions(const ManoeuvreSpec& m, std::vector<std::string>& lines) {
  if (!m.test_conditions) return;
  const base::Record& conditions = *m.test_conditions;
  if (!conditions.is_object()) {
    throw base::TypeError("test_conditions of manoeuvre " + base::literal_form(m.name) + " must be a record, not '" +
                          std::string(base::type_name(conditions)) + "'");
  }
  if (conditions.empty()) {
    lines.emplace_back("Test conditions: (none \u2014 meta-level check)");
    return;
  }
  lines.emplace_back("Test conditions:");
  for (const auto& [key, value] : conditions.items()) {
    if (value.is_object()) {
      // One level only: deeper records print as their value text.
      lines.push_back("  " + key + ":");
      for (const auto& [inner_key, inner] : value.items()) {
        lines.push_back("    " + inner_key + ": " + base::value_text(inner));
      }
    } else {
      lines.push_back("  " + key + ": " + base::value_text(value));
    }
  }
}

void add_kpi_block(const std::string& name, const KpiDefinition& kpi, std::vector<std::string>& lines) {
  lines.push_back("  \u2022 " + name);
  lines.push_back("      signal    : " + (kpi.signal ? *kpi.signal : std::string("None")));
  std::string reducer = "      reducer   : " + kpi.reducer;
  if (base::truthy(kpi.reducer_args)) reducer += "  args=" + base::value_text(kpi.reducer_args);
  lines.push_back(std::move(reducer));
  if (kpi.window) {
    lines.push_back("      window    : [" + base::value_text(kpi.window->first) + "s, " +
                    base::value_text(kpi.window->second) + "s]");
  } else {
    lines.emplace_back("      window    : null (not applicable for scalars)");
  }
  lines.push_back("      units     : " + kpi.units);
  lines.push_back("      reference : " + kpi.reference);
  if (kpi.kpi_kind != "numeric") lines.push_back("      kind      : " + kpi.kpi_kind);
  lines.push_back("      " + target_part(kpi) + gate_part(kpi));
  if (!kpi.description.empty()) lines.push_back("      why       : " + kpi.description);
}

}  // namespace

std::string explain_manoeuvre(const SolverMetricRules& spec, std::string_view manoeuvre) {
  const auto found = spec.manoeuvres.find(std::string(manoeuvre));
  if (found == spec.manoeuvres.end()) {
    return "Manoeuvre " + base::literal_form(manoeuvre) + " not defined for " + spec.solver + ".";
  }
  const ManoeuvreSpec& m = found->second;
  std::vector<std::string> lines;
  lines.push_back("Solver:       " + spec.solver + "  (spec v" + base::value_text(spec.version) +
                  ", kind=" + spec.kind + ")");
  lines.push_back("Manoeuvre:    " + m.name);
  lines.push_back("Reference:    " + m.reference);
  if (!m.description.empty()) lines.push_back("Description:  " + m.description);
  add_test_conditions(m, lines);
  if (base::truthy(m.events)) {
    if (!m.events.is_object()) {
      throw base::TypeError("events of manoeuvre " + base::literal_form(m.name) + " must be a record, not '" +
                            std::string(base::type_name(m.events)) + "'");
    }
    std::string events = "Events:       ";
    bool first = true;
    for (const auto& [event, time] : m.events.items()) {
      if (!first) events += ", ";
      first = false;
      events += event + "=" + base::value_text(time) + "s";
    }
    lines.push_back(std::move(events));
  }
  lines.emplace_back();
  lines.push_back("KPIs (" + base::value_text(m.kpis.size()) + "):");
  for (const auto& [name, kpi] : m.kpis) add_kpi_block(name, kpi, lines);

  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

}  // namespace core::metric_rules
