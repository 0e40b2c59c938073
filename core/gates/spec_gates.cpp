// Metric-rule gates: each gated KPI of a run's manoeuvre judged against the
// target its metric rule declares, and the record form of a gate.
#include <cmath>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "base/record.h"
#include "base/utf8.h"
#include "base/value_text.h"
#include "core/gates/detail/gate_parts.h"
#include "core/gates/gates.h"
#include "core/metric_rules/metric_rules.h"

namespace core::gates {

void to_json(base::Record& out, const GateResult& gate) {
  out = base::Record::object();
  out["name"] = gate.name;
  out["passed"] = gate.passed;
  out["message"] = gate.message;
  out["value"] = gate.value ? base::Record(*gate.value) : base::Record(nullptr);
  out["threshold"] = gate.threshold ? base::Record(*gate.threshold) : base::Record(nullptr);
}

namespace detail {

std::string vehicle_spec_key_for_target(std::string_view target_attr) {
  std::string key;
  key.reserve(target_attr.size() + 4);
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  for (std::size_t i = 0; i < target_attr.size(); ++i) {
    const char c = target_attr[i];
    if (upper(c)) {
      if (i > 0 && !upper(target_attr[i - 1])) key += '_';
      key += static_cast<char>(c - 'A' + 'a');
    } else {
      key += c;
    }
  }
  return key;
}

std::string vehicle_spec_key(std::string_view target_attr) {
  std::string key = vehicle_spec_key_for_target(target_attr);
  // The twin reader keeps the targetCmPitch target under "target_cm".
  if (key == "target_cm_pitch") return "target_cm";
  return key;
}

std::string units_text(const metric_rules::KpiDefinition& kpi) {
  const std::string units = base::strip(kpi.units);
  return units.empty() ? std::string() : " " + units;
}

}  // namespace detail

namespace {

// A compared value or target: an int, float or bool (1.0/0.0).
double number(const base::Record& value, std::string_view role, const std::string& kpi) {
  if (value.is_number() || value.is_boolean()) return base::to_float(value);
  throw base::TypeError(std::string(role) + " of KPI " + base::literal_form(kpi) + " must be a number, not '" +
                        std::string(base::type_name(value)) + "'");
}

std::string four(double v) { return base::fixed(v, 4); }

const char* truth_word(bool b) { return b ? "true" : "false"; }

bool is_zero(const base::Record& v) {
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_float()) return v.get<double>() == 0.0;
  if (v.is_number_integer()) return v.get<std::int64_t>() == 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() == 0;
  return false;
}

base::Record target_record(const metric_rules::TargetValue& target) {
  if (const bool* b = std::get_if<bool>(&target)) return base::Record(*b);
  return base::Record(std::get<double>(target));
}

GateResult judge(const metric_rules::KpiDefinition& kpi, const std::string& name, const base::Record& value,
                 const base::Record& target) {
  const std::string gate_name = name + "_target";
  const base::Record gate = kpi.gate.value_or(base::Record::object());
  const base::Record op = base::get(gate, "operator", "leq");
  const base::Record tolerance = base::get(gate, "tolerance");

  if (kpi.kpi_kind == "boolean") {
    const bool v = base::truthy(value);
    const bool t = base::truthy(target);
    const bool passed = v == t;
    return GateResult{gate_name, passed,
                      "[" + kpi.reference + "] " + name + ": " + truth_word(v) + " " + (passed ? "==" : "!=") +
                          " required " + truth_word(t),
                      v ? 1.0 : 0.0, t ? 1.0 : 0.0};
  }

  const bool leq = op.is_string() && op.get<std::string>() == "leq";
  const bool geq = op.is_string() && op.get<std::string>() == "geq";
  const bool within = op.is_string() && op.get<std::string>() == "within_tolerance";
  if (!leq && !geq && !within) {
    return GateResult{gate_name, false, name + ": unknown gate operator " + base::literal_form(op)};
  }
  const double v = number(value, "value", name);
  const double t = number(target, "target", name);
  if (within) {
    if (tolerance.is_null()) {
      return GateResult{gate_name, false,
                        name + ": gate has operator='within_tolerance' but no 'tolerance' declared in spec", v, t};
    }
    const double tol = base::to_float(tolerance);
    const double diff = std::fabs(v - t);
    const bool passed = diff <= tol;
    return GateResult{gate_name, passed,
                      "|" + name + " - target| = " + four(diff) + detail::units_text(kpi) + " " +
                          (passed ? "≤" : ">") + " tol " + base::value_text(tolerance) + detail::units_text(kpi) +
                          " (value=" + four(v) + ", target=" + four(t) + ") [" + kpi.reference + "]",
                      v, t};
  }
  const bool passed = leq ? v <= t : v >= t;
  const char* sign = leq ? (passed ? "≤" : ">") : (passed ? "≥" : "<");
  return GateResult{gate_name, passed,
                    name + "=" + four(v) + detail::units_text(kpi) + " " + sign + " target " + four(t) +
                        detail::units_text(kpi) + " [" + kpi.reference + "]",
                    v, t};
}

}  // namespace

std::vector<GateResult> run_spec_gates(const base::Record& sim_result, const base::Record& vehicle_spec,
                                       const RunSpecGatesOptions& options) {
  const base::Record manoeuvre = base::get(sim_result, "manoeuvre");
  base::Record kpis = base::get(sim_result, "kpis");
  if (!base::truthy(kpis)) kpis = base::Record::object();
  if (!kpis.is_object()) throw base::kind_error("kpis", "a dict", kpis);
  if (!base::truthy(manoeuvre) || kpis.empty()) return {};

  metric_rules::SolverMetricRules rules;
  try {
    rules = metric_rules::load_metric_rules(options.solver);
  } catch (const base::FileNotFoundError&) {
    return {};
  }
  if (!manoeuvre.is_string()) return {};  // rules are keyed by text: no manoeuvre matches
  const auto found = rules.manoeuvres.find(manoeuvre.get<std::string>());
  if (found == rules.manoeuvres.end()) return {};

  std::vector<GateResult> gates;
  for (const auto& [name, kpi] : found->second.kpis) {
    if (!kpi.is_gated()) continue;
    const base::Record value = base::get(kpis, name);
    if (value.is_null()) {
      gates.push_back(
          GateResult{name + "_target", false, name + " not in computed KPIs (expected from solver_runner time_series)"});
      continue;
    }
    base::Record target;
    if (kpi.target_value) {
      target = target_record(*kpi.target_value);
    } else {
      target = base::get(vehicle_spec, detail::vehicle_spec_key(kpi.target_attr.value_or("")));
      if (target.is_null() || is_zero(target)) continue;
    }
    gates.push_back(judge(kpi, name, value, target));
  }
  return gates;
}

}  // namespace core::gates
