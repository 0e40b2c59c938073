// The workflow mixin of the product object: the plan of physics domains to
// simulate, derived from the product's capabilities, with a readable brief,
// and a run of that plan through the product's own aerodynamic run and
// dynamics batch.
//
//   class ProductTwin : public TwinBase, public core::twin_plan::WorkflowMixin, ... {};
//   std::cout << twin.generate_workflow()["brief"].get<std::string>() << '\n';
//   base::Record run = twin.run_workflow();   // "status" "ok" or "partial"
#pragma once

#include <string>
#include <vector>

#include "base/record.h"
#include "core/product_host/product_host.h"

namespace core::twin_plan {

// The workflow operations of the product object. Holds no state; nothing is
// written to the twin and no gate is evaluated.
class WorkflowMixin : public virtual ProductHost {
 public:
  // The domains to simulate, in order: "aero", then "dynamics" when the
  // product has dynamics capability.
  [[nodiscard]] virtual std::vector<std::string> domains_for_product() const;

  // WorkflowPlan: {"domains": [...], "brief": <lines joined by "\n">}. The
  // brief reads
  //   Product <name>: <n> domain(s) to simulate.
  //   (empty line)
  //   Workflow:
  //     <i>. Run <domain> solver (<name of the domain's default solver>)
  //   (empty line)
  //   After all domains: check gate results for overall pass/fail.
  //     Use --only-domain <name> / --skip-domain <name> to filter.
  // where the domain text stands in for a solver the registry cannot name.
  // Without domains: "Product <name> has no known product type. No
  // simulation workflow to execute." and an empty list.
  [[nodiscard]] base::Record generate_workflow() const;

  // WorkflowRun, keys in order: "status" ("ok" when "overall_status" is
  // "pass", else "partial"), "workflow" (the plan), "domain_results",
  // "gate_reports", "overall_status" ("pass" or "fail"), "domains_run" (a
  // copy of the plan's domains).
  //   "aero": simulate() with its defaults; the result as returned. A
  //     "status" present, not null and neither "success" nor "ok" fails the
  //     workflow with the gate report "Aero simulation failed: <"error" text,
  //     "unknown" when absent>".
  //   "dynamics": run_all_dynamics() folded into "dynamics" ("status"
  //     "success" when at least one run succeeded, else "error"; per KPI
  //     "lateral_g", "yaw_rate_dps", "roll_angle_deg" the largest reported
  //     value and "<kpi>_manoeuvre" of the first run that reported it ("?"
  //     without a name); "solver" and "converged" of the first run when it
  //     has them), followed by the batch summary itself under
  //     "_dynamics_info". A fold with "status" "error" fails the workflow
  //     with the gate report "Dynamics simulation failed: <the first failed
  //     run's "error" text, "unknown" without one>".
  //   any other domain: {"status": "skipped", "reason": "Solver for
  //     '<domain>' not yet implemented"} and the gate report "Domain
  //     '<domain>' skipped (no solver)".
  // Errors of the steps pass unchanged and end the run. Throws
  // base::TypeError "aero_result must be a dict, not '<kind>'" for an
  // aerodynamic result that is not a record.
  base::Record run_workflow();
};

}  // namespace core::twin_plan
