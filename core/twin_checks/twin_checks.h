// Design-intent gates of the product object: the product's simulation results
// judged against the targets and tolerances of its design intent, and three
// views of that judgement. This gate family shares nothing with the gates
// module (its own operator words, statuses and records).
//
//   base::Record eval = product.evaluate_gates(&aero_result);
//   eval["summary"];   // "3 passed, 0 failed, 3 not run (6 total)"
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/record.h"
#include "core/product_host/product_host.h"

namespace core::twin_checks {
namespace detail {

// KPI key to the description put into every gate record, in this order:
// cd, cl, cm_pitch, lateral_g, yaw_rate_dps, roll_angle_deg.
inline constexpr std::pair<std::string_view, std::string_view> kTargetLabels[] = {
    {"cd", "Drag coefficient (Cd)"},
    {"cl", "Lift coefficient (Cl)"},
    {"cm_pitch", "Pitch moment (CmPitch)"},
    {"lateral_g", "Lateral acceleration"},
    {"yaw_rate_dps", "Yaw rate"},
    {"roll_angle_deg", "Roll angle"},
};

// Compares `value` with `target` by the exact operator text: "lte" value <=
// target, "gte" >=, "lt" <, "gt" >, "eq" |value - target| < 1e-9, any other
// text as "lte". NaN makes every comparison false. "within" throws
// base::ValueError "'within' operator requires an explicit tolerance — call
// evaluate_gates() which reads tolerance from design_intent".
[[nodiscard]] bool evaluate_operator(std::string_view op, double value, double target);

// The one-line text of one GateRecord. A "within" record with a tolerance:
//   "cd=0.3050 vs target 0.3000 (|Δ|=0.0050 ≤ tol 0.010) → PASS"
// every other record:
//   "yaw_rate_dps=17.25 vs ≤ 15.0 → FAIL"   ("within" shown as its word;
//   values in their value text, a missing one as None)
// The text shows the criterion; the status word gives the outcome. Throws
// base::KeyError "'<key>'" when "value", "threshold", "operator", "kpi" or
// "status" is missing.
[[nodiscard]] std::string gate_message(const base::Record& g);

}  // namespace detail

// The design-intent gates mixin. Holds nothing; reads the host's targets()
// and, for assess(), name().
class GatesMixin : public virtual ProductHost {
 public:
  // GateEvaluation {"gates", "all_passed", "summary"} of the given results
  // (null for none). Gates follow the targets' key order: "cd", "cl",
  // "cm_pitch" within their tolerance ("target_<kpi>_tol"), "lateral_g" at
  // least and every other key at most its target. A target without a value
  // gives no gate; a missing, failed or partial result gives "NOT RUN"; a
  // "within" gate without tolerance gives "NO_TOL" (counted as failed).
  // A value, target or tolerance that is neither a number nor a numeric text
  // throws base::ValueError / base::TypeError (float()'s messages); nothing
  // partial is returned.
  [[nodiscard]] base::Record evaluate_gates(const base::Record* aero_result = nullptr,
                                            const base::Record* dynamics_result = nullptr) override;

  // LegacyGateReport {"gates": [{"name", "passed", "domain", "message"}...],
  // "all_passed", "report"}: the gates that ran ("NOT RUN" left out).
  [[nodiscard]] base::Record run_gates(const base::Record* aero_result = nullptr,
                                       const base::Record* dynamics_result = nullptr);
  // ProductAssessment {"product", "overall", "assessment", "recommendations"}.
  [[nodiscard]] base::Record assess(const base::Record* aero_result = nullptr,
                                    const base::Record* dynamics_result = nullptr);
  // The evaluation's summary line only.
  [[nodiscard]] std::string post_simulation(const base::Record* aero_result = nullptr,
                                            const base::Record* dynamics_result = nullptr);
};

}  // namespace core::twin_checks
