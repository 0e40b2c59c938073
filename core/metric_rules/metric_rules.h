// Metric rules: a solver's KPI definitions per manoeuvre, fetched from the
// solver's MCP server, the KPI computation over a run's time series, the
// enrichment of a result record with its KPIs, and the explanation of how a
// manoeuvre's KPIs are derived.
//
//   SolverMetricRules rules = load_metric_rules("chrono");   // one MCP exchange
//   enrich_result_with_spec_kpis(result, "chrono");          // adds "kpis" or "kpis_error"
//   std::cout << explain_manoeuvre(rules, "steady_state") << '\n';
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/ordered_map.hpp>

#include "base/record.h"

namespace core::metric_rules {

// A fixed target: a number, or true/false for a KPI of kind "boolean".
using TargetValue = std::variant<double, bool>;

// A time window (start, end) in seconds, both ends included.
using TimeWindow = std::pair<double, double>;

// One KPI of a manoeuvre: which signal is read, which reducer turns it into one
// number, over which window, and how the KPI is judged. A plain value record:
// nothing is checked on construction.
struct KpiDefinition {
  std::string name;
  // The time-series column the reducer reads; for the reducer "value", the
  // top-level key of the result record that holds the number.
  std::optional<std::string> signal;
  // A reducer name ("peak_absolute", ...); checked only when the KPI is computed.
  std::string reducer;
  // No value: the KPI has no window of its own (the whole run from t = 0).
  std::optional<TimeWindow> window;
  std::string units;
  std::string reference;
  std::string description;
  // The product's target attribute ("targetYawRateDps") the gates judge against.
  std::optional<std::string> target_attr = std::nullopt;
  // Named reducer arguments ("event_time", "percent"); always a record.
  base::Record reducer_args = base::Record::object();
  // How the KPI is judged: {"operator": "leq"|"geq"|"within_tolerance", "tolerance": ...}
  // as the rules give it; no value for a report-only KPI.
  std::optional<base::Record> gate = std::nullopt;
  std::optional<TargetValue> target_value = std::nullopt;
  std::string kpi_kind = "numeric";
  std::optional<std::string> requirement_id = std::nullopt;

  // True when the KPI has a target (target_attr or target_value present) and a
  // gate. Only presence counts: a false or 0.0 target, an empty target_attr
  // and an empty gate record all count.
  [[nodiscard]] bool is_gated() const {
    return (target_attr.has_value() || target_value.has_value()) && gate.has_value();
  }

  bool operator==(const KpiDefinition&) const = default;
};

// One manoeuvre with its events and KPIs, both in document order.
struct ManoeuvreSpec {
  std::string name;
  std::string reference;
  std::string description;
  // Event name -> time in seconds, as the rules give it (an integer time stays
  // an integer, so it is written as 1s and not 1.0s). Always a record.
  base::Record events = base::Record::object();
  nlohmann::ordered_map<std::string, KpiDefinition> kpis{};
  // Conditions under which the manoeuvre runs, as the rules give them; no
  // value when the rules state none (an empty record is a stated "none").
  std::optional<base::Record> test_conditions = std::nullopt;

  bool operator==(const ManoeuvreSpec&) const = default;
};

// All manoeuvres of one solver, in document order. This is not a cache: every
// load builds a new tree.
struct SolverMetricRules {
  std::string solver;
  std::int64_t version = 1;
  // "performance", "compliance", or whatever word the rules state.
  std::string kind = "performance";
  nlohmann::ordered_map<std::string, ManoeuvreSpec> manoeuvres{};

  bool operator==(const SolverMetricRules&) const = default;
};

// Fetches the metric rules of `solver` (its registry alias, also the name of
// its MCP server) with one call of the MCP tool "get_metric_rules", and builds
// a new tree. Every call asks the server anew.
//
// Throws:
//  - base::ConnectionError from the transport, unchanged, when the server
//    cannot be reached;
//  - base::FileNotFoundError when the solver has no usable rules, with the
//    message "No metric rules for '<solver>'" followed by
//      "': MCP fetch failed: <why>"   (no transport installed, a failed session
//                                      or tool call, a reply neither a record
//                                      nor null),
//      "': unexpected response None"  (the reply parsed to null),
//      "': <error>"                   (the document's "status" is "error";
//                                      "None" when it has no "error");
//  - base::KeyError when a KPI lacks "window" or "reducer";
//  - base::ValueError "KPI <manoeuvre>.<kpi>: window must be [start_s, end_s] or null";
//  - base::ValueError or base::TypeError for values that do not convert
//    (window bounds, "target_value", "version") and for parts of the document
//    of the wrong kind (a manoeuvre, KPI or "gate" that is not a record, a
//    text field holding a number, ...).
// The first failure ends the load; no partial rules are returned.
[[nodiscard]] SolverMetricRules load_metric_rules(std::string_view solver);

// The value of one KPI. For the reducer "value", the top-level entry
// `kpi.signal` of `*sim_result` converted to a double (true/false as 1/0, a
// text parsed); the series is not read. Otherwise the KPI's reducer over the
// samples of `kpi.signal` inside its window ([0, +inf) without one).
// `sim_result` null means no result record was given. Nothing is rounded.
//
// Throws base::KeyError, checked in this order:
//   "KPI '<name>' uses 'value' reducer but no sim_result was provided to compute_kpi()"
//   "KPI '<name>' needs signal '<signal>' as a top-level key in sim_result (available: [...])"
//       (the non-record entries of sim_result, in stored order)
//   "Unknown reducer '<reducer>' for KPI '<name>'. Available: [...]" (sorted)
//   "time_series must contain a 'time' key"
//   "KPI '<name>' needs signal '<signal>', not in time_series (available: [...])"
//       (the series' keys other than "time", sorted)
// base::TypeError when `time_series` is not a record, `sim_result` not a
// record, reducer_args not a record, or a series, sample or reducer argument
// is not a number, and "_reduce_mean() got multiple values for argument 's'"
// when reducer_args names one of the reducer's positional parameters (`_t`
// or `s`; `t` or `s` for steady_state, gradient_at_event and
// time_to_percent_of_steady); base::ValueError for a "value" text that is not
// a number.
[[nodiscard]] double compute_kpi(const KpiDefinition& kpi, const base::Record& time_series,
                                 const base::Record* sim_result = nullptr);

// Every KPI of `manoeuvre`, as a new record from KPI name to double in the
// rules' order. Throws base::KeyError "Manoeuvre '<name>' not in <solver> spec.
// Available: [...]" (sorted) for an unknown manoeuvre; the first failing KPI's
// error passes unchanged and no partial record is returned.
[[nodiscard]] base::Record compute_manoeuvre_kpis(const SolverMetricRules& spec, std::string_view manoeuvre,
                                                  const base::Record& time_series,
                                                  const base::Record* sim_result = nullptr);

// Completes `result` (a dynamics result record) in place with the KPIs of its
// manoeuvre under "kpis" (rounded to 4 places, ties to even) or with an
// explanation under "kpis_error", and returns it. A missing or empty
// "manoeuvre" means "steady_state" when the rules define it.
//   - no usable rules (base::FileNotFoundError from the loader): unchanged;
//   - "result missing 'manoeuvre'; cannot apply spec";
//   - "manoeuvre '<name>' not in <solver> spec";
//   - "result missing 'time_series'; cannot apply spec";
//   - "spec compute failed: <literal form of the KPI computation's key error>".
// Other errors of the loader and the computation pass unchanged, `result`
// untouched. Throws base::TypeError "result must be a record" for a result
// that is not one.
base::Record& enrich_result_with_spec_kpis(base::Record& result, std::string_view solver);

// The derivation chain of one manoeuvre's KPIs as text lines joined by line
// feeds (no final line feed). A manoeuvre the rules lack gives the single line
// "Manoeuvre '<name>' not defined for <solver>." and no error. Throws
// base::TypeError when a gate or the test conditions are not records.
[[nodiscard]] std::string explain_manoeuvre(const SolverMetricRules& spec, std::string_view manoeuvre);

}  // namespace core::metric_rules
