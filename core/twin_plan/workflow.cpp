// The workflow plan and its run, domain by domain, on the caller's thread.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/record.h"
#include "base/value_text.h"
#include "core/solver/solver.h"
#include "core/twin_plan/twin_plan.h"

namespace core::twin_plan {
namespace {

// The display name of the domain's default solver, or the domain itself when
// the registry cannot name one.
std::string default_solver_name(const std::string& domain) {
  const std::optional<base::Record> record = solver::get_domain(domain);
  if (!record || !base::truthy(*record)) return domain;
  const base::Record* alias = base::find(*record, "default_solver");
  if (alias == nullptr || !alias->is_string() || !base::truthy(*alias)) return domain;
  const std::optional<base::Record> found = solver::find_solver(domain, alias->get_ref<const std::string&>());
  if (!found || !base::truthy(*found)) return domain;
  return base::value_text(base::get(*found, "name"));
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

// The "error" entry of a result as text; "unknown" when it has none.
std::string error_text(const base::Record& result) {
  const base::Record* error = base::find(result, "error");
  return error == nullptr ? std::string("unknown") : base::value_text(*error);
}

bool succeeded(const base::Record& run) {
  const base::Record* status = base::find(run, "status");
  return status != nullptr && status->is_string() && status->get_ref<const std::string&>() == "success";
}

// A KPI value as a number for comparison (a boolean counts as 0 or 1).
double kpi_number(const base::Record& value, const char* key) {
  if (!base::is_number(value) && !value.is_boolean()) throw base::kind_error(key, "a number", value);
  return base::to_float(value);
}

// The dynamics batch summed up in one record of peak values. Takes the list
// under "results" (each run's record as returned) and "failures" (runs that
// raised).
struct DynamicsFold {
  base::Record record;
  // The gate report when no run succeeded.
  std::optional<std::string> failure;
};

DynamicsFold fold_dynamics(const base::Record& summary) {
  static const base::Record kEmpty = base::Record::array();
  const base::Record* found = base::find(summary, "results");
  const base::Record& runs = found != nullptr && found->is_array() ? *found : kEmpty;
  const base::Record* raised = base::find(summary, "failures");

  DynamicsFold fold;
  fold.record = base::Record::object();
  bool any_success = false;
  for (const base::Record& run : runs) any_success = any_success || succeeded(run);
  fold.record["status"] = any_success ? "success" : "error";

  for (const char* key : {"lateral_g", "yaw_rate_dps", "roll_angle_deg"}) {
    // max() in run order: a later run replaces the best only when strictly
    // larger, so ties keep the first run.
    const base::Record* best_run = nullptr;
    double best = 0.0;
    for (const base::Record& run : runs) {
      const base::Record* value = base::find(run, key);
      if (value == nullptr || value->is_null()) continue;
      const double number = kpi_number(*value, key);
      if (best_run == nullptr || number > best) {
        best_run = &run;
        best = number;
      }
    }
    if (best_run == nullptr) continue;
    fold.record[key] = (*best_run)[key];
    fold.record[std::string(key) + "_manoeuvre"] = base::get(*best_run, "manoeuvre", "?");
  }
  if (!runs.empty()) {
    for (const char* key : {"solver", "converged"}) {
      if (base::has_key(runs[0], key)) fold.record[key] = runs[0][key];
    }
  }

  if (!any_success) {
    // Every run failed: name the first one in run order. Each requested run
    // either returned (next in "results") or raised (next in "failures",
    // which names its manoeuvre), so the first run raised when the first
    // failure names the first requested manoeuvre (the workflow's batch names
    // each manoeuvre once).
    const base::Record* requested = base::find(summary, "requested");
    const bool any_raised = raised != nullptr && raised->is_array() && !raised->empty();
    const bool first_raised =
        any_raised && (runs.empty() || (requested != nullptr && requested->is_array() && !requested->empty() &&
                                        base::get((*raised)[0], "manoeuvre") == (*requested)[0]));
    std::string reason = "unknown";
    if (first_raised) {
      reason = error_text((*raised)[0]);
    } else if (!runs.empty()) {
      reason = error_text(runs[0]);
    }
    fold.failure = "Dynamics simulation failed: " + reason;
  }
  return fold;
}

}  // namespace

std::vector<std::string> WorkflowMixin::domains_for_product() const {
  std::vector<std::string> domains = {"aero"};
  if (has_dynamics()) domains.emplace_back("dynamics");
  return domains;
}

base::Record WorkflowMixin::generate_workflow() const {
  const std::vector<std::string> domains = domains_for_product();
  base::Record plan = base::Record::object();
  if (domains.empty()) {
    plan["domains"] = base::Record::array();
    plan["brief"] = "Product " + name() + " has no known product type. No simulation workflow to execute.";
    return plan;
  }

  std::vector<std::string> lines = {
      "Product " + name() + ": " + base::integer_text(static_cast<std::int64_t>(domains.size())) +
          " domain(s) to simulate.",
      "", "Workflow:"};
  for (std::size_t i = 0; i < domains.size(); ++i) {
    lines.push_back("  " + base::integer_text(static_cast<std::int64_t>(i + 1)) + ". Run " + domains[i] +
                    " solver (" + default_solver_name(domains[i]) + ")");
  }
  lines.emplace_back("");
  lines.emplace_back("After all domains: check gate results for overall pass/fail.");
  lines.emplace_back("  Use --only-domain <name> / --skip-domain <name> to filter.");

  plan["domains"] = domains;
  plan["brief"] = join_lines(lines);
  return plan;
}

base::Record WorkflowMixin::run_workflow() {
  base::Record plan = generate_workflow();
  base::Record domains = plan["domains"];

  base::Record domain_results = base::Record::object();
  base::Record gate_reports = base::Record::object();
  bool failed = false;
  for (const base::Record& entry : domains) {
    const std::string domain = entry.get<std::string>();
    if (domain == "aero") {
      base::Record result = simulate();
      domain_results["aero"] = result;
      if (!result.is_object()) throw base::kind_error("aero_result", "a dict", result);
      const base::Record* status = base::find(result, "status");
      if (status != nullptr && !status->is_null() && *status != "success" && *status != "ok") {
        gate_reports["aero"] = "Aero simulation failed: " + error_text(result);
        failed = true;
      }
    } else if (domain == "dynamics") {
      base::Record summary = run_all_dynamics();
      DynamicsFold fold = fold_dynamics(summary);
      domain_results["dynamics"] = std::move(fold.record);
      domain_results["_dynamics_info"] = std::move(summary);
      if (fold.failure) {
        gate_reports["dynamics"] = std::move(*fold.failure);
        failed = true;
      }
    } else {
      base::Record skipped = base::Record::object();
      skipped["status"] = "skipped";
      skipped["reason"] = "Solver for '" + domain + "' not yet implemented";
      domain_results[domain] = std::move(skipped);
      gate_reports[domain] = "Domain '" + domain + "' skipped (no solver)";
    }
  }

  const char* overall = failed ? "fail" : "pass";
  base::Record run = base::Record::object();
  run["status"] = failed ? "partial" : "ok";
  run["workflow"] = std::move(plan);
  run["domain_results"] = std::move(domain_results);
  run["gate_reports"] = std::move(gate_reports);
  run["overall_status"] = overall;
  run["domains_run"] = std::move(domains);
  return run;
}

}  // namespace core::twin_plan
