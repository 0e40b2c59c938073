// Completing a dynamics result with the KPIs its solver's rules declare.
#include <algorithm>
#include <string>

#include "base/errors.h"
#include "base/record.h"
#include "base/value_text.h"
#include "core/metric_rules/metric_rules.h"

namespace core::metric_rules {

base::Record& enrich_result_with_spec_kpis(base::Record& result, std::string_view solver) {
  if (!result.is_object()) {
    throw base::TypeError("result must be a record, not '" + std::string(base::type_name(result)) + "'");
  }
  SolverMetricRules rules;
  try {
    rules = load_metric_rules(solver);
  } catch (const base::FileNotFoundError&) {
    return result;  // the solver has no usable rules: nothing to add
  }

  // Every branch below writes at most one key, as its last step.
  base::Record manoeuvre = base::get(result, "manoeuvre");
  if (!base::truthy(manoeuvre) && rules.manoeuvres.count("steady_state") > 0) manoeuvre = "steady_state";
  if (!base::truthy(manoeuvre)) {
    result["kpis_error"] = "result missing 'manoeuvre'; cannot apply spec";
    return result;
  }
  const auto found = manoeuvre.is_string() ? rules.manoeuvres.find(manoeuvre.get<std::string>())
                                           : rules.manoeuvres.end();
  if (found == rules.manoeuvres.end()) {
    result["kpis_error"] = "manoeuvre " + base::literal_form(manoeuvre) + " not in " + std::string(solver) + " spec";
    return result;
  }

  const ManoeuvreSpec& spec = found->second;
  const bool all_value = std::all_of(spec.kpis.begin(), spec.kpis.end(),
                                     [](const auto& entry) { return entry.second.reducer == "value"; });
  const base::Record* series = base::find(result, "time_series");
  const bool has_series = series != nullptr && series->is_object();
  if (!all_value && !has_series) {
    result["kpis_error"] = "result missing 'time_series'; cannot apply spec";
    return result;
  }

  base::Record values;
  try {
    const base::Record empty = base::Record::object();
    values = compute_manoeuvre_kpis(rules, found->first, has_series ? *series : empty, &result);
  } catch (const base::KeyError& error) {
    result["kpis_error"] = "spec compute failed: " + base::literal_form(std::string_view(error.what()));
    return result;
  }
  base::Record kpis = base::Record::object();
  for (const auto& [name, value] : values.items()) kpis[name] = base::round_half_even(value.get<double>(), 4);
  result["kpis"] = std::move(kpis);
  return result;
}

}  // namespace core::metric_rules
