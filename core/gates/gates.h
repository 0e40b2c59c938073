// Gates and baselines: metric-rule gates over a run's KPIs, requirement and
// static gates, the plain-text gate report and the post-simulation gate step,
// and the product's baseline (reading, comparing, promoting with history).
//
//   std::vector<GateResult> gates = run_spec_gates(sim_result, vehicle_spec);
//   std::cout << format_gates(gates) << '\n';
//   if (std::optional<Baseline> b = read_baseline("sedan/sedan.usda")) std::cout << diff_baseline(run, *b);
#pragma once

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"

namespace usd {
class Layer;
class Stage;
}  // namespace usd

namespace core::gates {

// The outcome of one metric-rule, static or requirement gate. A plain value:
// `value` and `threshold` stay empty when the gate had nothing to compare (a
// missing value, an unsupported operator). A within-tolerance gate keeps the
// target, not the tolerance, as its threshold.
struct GateResult {
  std::string name;
  bool passed = false;
  std::string message;
  std::optional<double> value = std::nullopt;
  std::optional<double> threshold = std::nullopt;

  bool operator==(const GateResult&) const = default;
};

// The record form {"name", "passed", "message", "value", "threshold"}, an
// empty value or threshold as null.
void to_json(base::Record& out, const GateResult& gate);

// ---- Metric-rule gates ------------------------------------------------------

struct RunSpecGatesOptions {
  // Registry alias of the solver whose metric rules apply.
  std::string solver = "chrono";
  // Accepted for the callers that pass them; nothing reads them.
  std::shared_ptr<usd::Stage> usd_stage = nullptr;
  std::shared_ptr<usd::Layer> prototype_layer = nullptr;
};

// One GateResult per gated KPI of the run's manoeuvre whose target resolves,
// in the rules' order, each named "<kpi>_target".
//
// Reads "manoeuvre" and "kpis" of `sim_result`; an empty list, with no rules
// fetched, when the manoeuvre is absent, null or empty or the KPIs are absent
// or empty. Otherwise fetches the rules of `options.solver` once
// (metric_rules::load_metric_rules); no rules for it (its
// base::FileNotFoundError, also when no MCP transport is installed) or a
// manoeuvre they do not define give an empty list. A gated KPI with no
// computed value (absent or null) gives a failed gate "<kpi> not in computed
// KPIs (expected from solver_runner time_series)". The target is the rule's
// own target value, else the `vehicle_spec` entry under the key made from its
// target attribute (targetLateralG -> target_lateral_g; targetCmPitch ->
// target_cm, where the vehicle record keeps it); a missing, null or zero
// entry gives no gate. Operators "leq" (also when absent), "geq",
// "within_tolerance"; kind "boolean" compares truth values whatever the
// operator. NaN compares false.
//
// Throws base::TypeError when "kpis" is neither empty nor a record (whatever
// the manoeuvre), and, ending the call without a list, when a compared value
// or target is not a number (true/false count as 1 and 0): "value of KPI
// '<kpi>' must be a number, not 'str'" ("target of KPI ..." likewise); a
// tolerance that float() cannot read throws as base::to_float does. Errors of
// the rules fetch other than not-found (base::ConnectionError, malformed
// rules) pass unchanged.
[[nodiscard]] std::vector<GateResult> run_spec_gates(const base::Record& sim_result,
                                                     const base::Record& vehicle_spec,
                                                     const RunSpecGatesOptions& options = {});

// ---- Requirement and static gates ------------------------------------------

// A requirement record ("id" default "unknown", "kpiKey" default "",
// "operator" default "lte", "targetValue" default 0.0; a key present with
// null keeps the null) judged against a number in a part's metadata, reached
// by the dotted path "kpiKey" (each segment one key; a leaf must be an int,
// float or bool, anything else counts as not found). Gate "<id>_static".
// Operators "lte", "gte", "eq" (|value - target| < 1e-9), compared exactly;
// another one fails the gate with value and threshold empty.
// Throws base::TypeError "kpiKey must be a str, not 'NoneType'" for a kpiKey
// that is not a text; when a value was found, float() of "targetValue"
// failing throws base::ValueError or base::TypeError (as base::to_float).
// Names written into messages (id, kpiKey, operator) use base::value_text
// (null as None).
[[nodiscard]] GateResult evaluate_static_gate(const base::Record& req, const base::Record& part_metadata);

// The same requirement judged against the entry of a flat result record whose
// key equals "kpiKey" exactly (no path). Gate "<id>_req". An absent or null
// entry fails the gate ("not found in solver output"); otherwise float() of
// the value, then of the target, may throw base::ValueError/base::TypeError.
// Throws base::TypeError when `sim_result` is not a record.
[[nodiscard]] GateResult evaluate_requirement_gate(const base::Record& req, const base::Record& sim_result);

// ---- Report and post-simulation step ----------------------------------------

// True only for a non-empty list whose every gate passed.
[[nodiscard]] bool all_gates_passed(const std::vector<GateResult>& gates);

// The plain-text gate report: "SANITY GATES:", one line per gate
// "  [PASS] <name>: <message>" (or FAIL), an empty line and the tally
// "  <p>/<n> passed — ALL CLEAR" (or "— GATES FAILED"); for no gates
// "  (no gates evaluated)", an empty line and "  0/0 — INCONCLUSIVE". Lines
// joined by "\n", none after the last.
[[nodiscard]] std::string format_gates(const std::vector<GateResult>& gates);

struct PostSimulationOptions {
  // Handed to every run_spec_gates call, which does not read them.
  std::shared_ptr<usd::Stage> usd_stage = nullptr;
  std::shared_ptr<usd::Layer> prototype_layer = nullptr;
};

// The gate step after a run: the aerodynamic gates (when "cd" is present and
// not null: the rules of "aero_solver", "openfoam" when that is absent, null
// or empty, over {"manoeuvre": "aero_manoeuvre", "kpis": "aero_kpis"}) and
// then the dynamics gates (when "lateral_g", 0 when absent, is above 0: the
// "chrono" rules over the whole record), as format_gates(...) + "\n".
// Logs one warning on "ovimel_platform.core.gates" when aerodynamic results
// lack enriched KPIs or a manoeuvre, and one when dynamics results give no
// gates. `usda_path` is accepted and not read.
// Throws base::TypeError "'>' not supported between instances of 'NoneType'
// and 'int'" (or 'str', ...) for a "lateral_g" that is not a number, before
// any gate runs; base::TypeError "aero_solver must be a str, not 'int'" for a
// non-text solver when the aerodynamic gates run; errors of run_spec_gates
// pass unchanged.
[[nodiscard]] std::string post_simulation(const base::Record& sim_result, const base::Record& vehicle_spec,
                                          const std::filesystem::path& usda_path,
                                          const PostSimulationOptions& options = {});

// ---- Baseline ------------------------------------------------------------------

// A product's promoted reference result. A field whose attribute is absent
// keeps its default, so 0.0 in `cd` or `lateral_g` also means "no baseline
// for that domain".
struct Baseline {
  double cd = 0.0;
  double cl = 0.0;
  double cm_pitch = 0.0;
  std::int64_t cells = 0;
  double lateral_g = 0.0;
  double yaw_rate_dps = 0.0;
  double roll_angle_deg = 0.0;
  std::string timestamp;    // ISO-8601 UTC time of the promotion
  std::string gate_status;  // "all_passed" as written by write_baseline
  std::string domains;      // "aero", "dynamics", "aero,dynamics" or ""

  bool operator==(const Baseline&) const = default;
};

// One promotion-history entry read back: its four "|"-separated fields as
// stored (the summary keeps any further "|").
struct BaselineHistoryRecord {
  std::string timestamp;
  std::string git_commit;
  std::string domains;
  std::string summary;

  bool operator==(const BaselineHistoryRecord&) const = default;
};

// {"timestamp", "git_commit", "domains", "summary"}.
void to_json(base::Record& out, const BaselineHistoryRecord& record);

// The promotion history of the product's composed default prim, oldest first:
// "ovimel:baseline:history" when the prim has that attribute (even without a
// value), else "baselineHistory"; entries with fewer than four fields are
// skipped. Empty when the stage has no valid default prim, no history, or a
// history that is not a text array. Errors of opening the stage (a missing or
// malformed file) pass unchanged.
[[nodiscard]] std::vector<BaselineHistoryRecord> read_baseline_history(const std::filesystem::path& usda_path);

// The product's baseline, or nothing when the stage has no valid default prim
// or the prim has neither "ovimel:baseline:cd"/"baselineCd" nor
// "ovimel:baseline:lateral_g"/"baselineLateralG" (existence alone counts).
// Each field is read namespaced name first, legacy name second (the
// attribute-name migration), else its default; `cells` is cut toward zero.
// Throws base::TypeError "baseline attribute ovimel:baseline:cd must hold a
// number, not 'str'" for a number field holding another kind, the errors of
// int() (base::to_int) for a cell count that is no integer, and the errors of
// opening the stage.
[[nodiscard]] std::optional<Baseline> read_baseline(const std::filesystem::path& usda_path);

struct WriteBaselineOptions {
  std::ostream& out = std::cout;  // the "Baseline updated" line
};

// Promotes one run's results to the product's baseline, in the result layer
// (the first direct sublayer whose stem contains "prototype", else the root
// layer), on the prim spec at the default prim's path, through the locked
// layer edit (usd::edit_layer):
//  - aerodynamic part when "cd" is present and not null: ovimel:baseline:cd,
//    cl, cm_pitch (double) and cells (int, cut toward zero);
//  - dynamics part when "lateral_g" (0 when absent) is above 0:
//    ovimel:baseline:lateral_g, yaw_rate_dps, roll_angle_deg (double);
//  - always timestamp (now, ISO-8601 UTC), gate_status "all_passed" and
//    domains ("aero", "dynamics", both joined by "," or empty);
//  - one history entry "<time>|<git short commit or no-git>|<domains>|<summary>"
//    appended to "ovimel:baseline:history", or to "baselineHistory" when the
//    layer's spec holds only that one.
// Existing attribute specs keep their types (float/half narrowed, token for
// token). Prints "Baseline updated [<domains>]: <parts joined by ' | '>".
// When the layer has no prim spec there, nothing is written, git is not run,
// the run is not examined (no error for it), and the warning "Baseline not
// written: <layer> has no prim spec at '<path>'" goes to
// "ovimel_platform.core.gates".
//
// Otherwise every check runs before anything is authored, in the order of the
// parts (the aerodynamic values before the "lateral_g" comparison), so a
// failure leaves the layer unchanged in memory and on disk:
//   base::TypeError when `sim_result` is not a record, for a "lateral_g" that
//     is not a number ("'>' not supported between instances of ..."), for a
//     value float() refuses, and "cells must be an int or a float, not 'str'";
//   base::KeyError "sim_result has no 'cl'" (cm_pitch, cells, yaw_rate_dps,
//     roll_angle_deg likewise) for a missing key of a part that ran;
//   base::ValueError "cells out of range for an int attribute: 3000000000",
//     "cannot convert float NaN to integer", base::OverflowError for an
//     infinite cell count;
//   usd::AuthoringError when an existing attribute spec's type cannot hold the
//     value, as set_default words it;
// and the errors of opening the stage, the locked edit and the save.
void write_baseline(const std::filesystem::path& usda_path, const base::Record& sim_result,
                    const WriteBaselineOptions& options = {});

// The comparison of a run with a baseline, lines joined by "\n" (none after
// the last): "BASELINE COMPARISON:", the Cd/Cl/CmPitch rows (six decimals,
// change, percentage, improved/regressed) and the cell row when the run has
// aerodynamic results and baseline.cd is not 0; the Lateral G/Yaw Rate/Roll
// Angle rows (four decimals) when "lateral_g" (0 when absent) is above 0 and
// baseline.lateral_g is not 0; "  Baseline from: <timestamp>"; and
// "  Domains: <domains>" when the baseline names any. Missing values count
// as 0.0 (cells 0).
// Throws base::TypeError for a "lateral_g" that is not a number and
// "unsupported operand type(s) for -: 'str' and 'float'" for another row's
// value that is not a number ('int' for cells); base::ValueError "cells must
// be a whole number, not 1500000.7" for a fractional (or NaN, infinite) cell
// count; a whole float count is that integer.
[[nodiscard]] std::string diff_baseline(const base::Record& sim_result, const Baseline& baseline);

}  // namespace core::gates
