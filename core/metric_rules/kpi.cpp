// KPI values from a run's time series (or, for "value" KPIs, its result record).
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/record.h"
#include "base/value_text.h"
#include "core/metric_rules/detail/reducers.h"
#include "core/metric_rules/metric_rules.h"

namespace core::metric_rules {
namespace {

// The literal form of a list of texts: ['a', 'b'], or [] when empty.
std::string literal_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::literal_form(names[i]);
  }
  out += "]";
  return out;
}

// A signal name as messages show it: quoted, or None when the KPI has none.
std::string signal_literal(const std::optional<std::string>& signal) {
  return signal ? base::literal_form(*signal) : std::string("None");
}

double scalar_from_result(const KpiDefinition& kpi, const base::Record& sim_result) {
  const base::Record* entry = kpi.signal ? base::find(sim_result, *kpi.signal) : nullptr;
  if (entry == nullptr || entry->is_null()) {
    std::vector<std::string> available;
    for (const auto& [key, value] : sim_result.items()) {
      if (!value.is_object()) available.push_back(key);
    }
    throw base::KeyError("KPI " + base::literal_form(kpi.name) + " needs signal " + signal_literal(kpi.signal) +
                         " as a top-level key in sim_result (available: " + literal_list(available) + ")");
  }
  return base::to_float(*entry);
}

std::vector<std::string> sorted_reducer_names() {
  std::vector<std::string> names;
  for (const auto& entry : detail::reducers()) names.emplace_back(entry.name);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

double compute_kpi(const KpiDefinition& kpi, const base::Record& time_series, const base::Record* sim_result) {
  if (!time_series.is_object()) {
    throw base::TypeError("time_series must be a record, not '" + std::string(base::type_name(time_series)) + "'");
  }
  if (sim_result != nullptr && !sim_result->is_object()) {
    throw base::TypeError("sim_result must be a record or None, not '" + std::string(base::type_name(*sim_result)) +
                          "'");
  }

  // A scalar the solver reported at top level; the series is not touched.
  if (kpi.reducer == "value") {
    if (sim_result == nullptr) {
      throw base::KeyError("KPI " + base::literal_form(kpi.name) +
                           " uses 'value' reducer but no sim_result was provided to compute_kpi()");
    }
    return scalar_from_result(kpi, *sim_result);
  }

  const detail::ReducerEntry* reducer = detail::find_reducer(kpi.reducer);
  if (reducer == nullptr) {
    throw base::KeyError("Unknown reducer " + base::literal_form(kpi.reducer) + " for KPI " +
                         base::literal_form(kpi.name) + ". Available: " + literal_list(sorted_reducer_names()));
  }
  const base::Record* time = base::find(time_series, "time");
  if (time == nullptr) throw base::KeyError("time_series must contain a 'time' key");
  const base::Record* signal = kpi.signal ? base::find(time_series, *kpi.signal) : nullptr;
  if (signal == nullptr) {
    std::vector<std::string> available;
    for (const auto& [key, value] : time_series.items()) {
      if (key != "time") available.push_back(key);
    }
    std::sort(available.begin(), available.end());
    throw base::KeyError("KPI " + base::literal_form(kpi.name) + " needs signal " + signal_literal(kpi.signal) +
                         ", not in time_series (available: " + literal_list(available) + ")");
  }
  if (!kpi.reducer_args.is_object()) {
    throw base::TypeError("reducer_args of KPI " + base::literal_form(kpi.name) + " must be a record, not '" +
                          std::string(base::type_name(kpi.reducer_args)) + "'");
  }

  // Without a window of its own a KPI reads the run from t = 0 on.
  const detail::Window window = kpi.window ? detail::Window{kpi.window->first, kpi.window->second}
                                           : detail::Window{0.0, std::numeric_limits<double>::infinity()};
  const detail::WindowSlice slice = detail::slice_series_to_window(*time, *signal, window);
  return detail::call_reducer(*reducer, slice.time, slice.samples, kpi.reducer_args);
}

base::Record compute_manoeuvre_kpis(const SolverMetricRules& spec, std::string_view manoeuvre,
                                    const base::Record& time_series, const base::Record* sim_result) {
  if (!time_series.is_object()) {
    throw base::TypeError("time_series must be a record, not '" + std::string(base::type_name(time_series)) + "'");
  }
  if (sim_result != nullptr && !sim_result->is_object()) {
    throw base::TypeError("sim_result must be a record or None, not '" + std::string(base::type_name(*sim_result)) +
                          "'");
  }
  auto found = spec.manoeuvres.find(std::string(manoeuvre));
  if (found == spec.manoeuvres.end()) {
    std::vector<std::string> names;
    for (const auto& entry : spec.manoeuvres) names.push_back(entry.first);
    std::sort(names.begin(), names.end());
    throw base::KeyError("Manoeuvre " + base::literal_form(manoeuvre) + " not in " + spec.solver +
                         " spec. Available: " + literal_list(names));
  }
  base::Record values = base::Record::object();
  for (const auto& [name, kpi] : found->second.kpis) {
    values[name] = compute_kpi(kpi, time_series, sim_result);
  }
  return values;
}

}  // namespace core::metric_rules
