// The gate report, the overall verdict and the post-simulation gate step.
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/log.h"
#include "base/record.h"
#include "base/value_text.h"
#include "core/gates/detail/gate_parts.h"
#include "core/gates/gates.h"

namespace core::gates {

bool all_gates_passed(const std::vector<GateResult>& gates) {
  if (gates.empty()) return false;
  for (const GateResult& g : gates) {
    if (!g.passed) return false;
  }
  return true;
}

std::string format_gates(const std::vector<GateResult>& gates) {
  std::string report = "SANITY GATES:";
  if (gates.empty()) return report + "\n  (no gates evaluated)\n\n  0/0 — INCONCLUSIVE";
  std::size_t passed = 0;
  for (const GateResult& g : gates) {
    report += "\n  [";
    report += g.passed ? "PASS" : "FAIL";
    report += "] " + g.name + ": " + g.message;
    if (g.passed) ++passed;
  }
  report += "\n\n  " + base::integer_text(static_cast<std::uint64_t>(passed)) + "/" +
            base::integer_text(static_cast<std::uint64_t>(gates.size())) +
            (passed == gates.size() ? " passed — ALL CLEAR" : " passed — GATES FAILED");
  return report;
}

std::string post_simulation(const base::Record& sim_result, const base::Record& vehicle_spec,
                            const std::filesystem::path& /*usda_path*/, const PostSimulationOptions& options) {
  base::Logger& log = base::get_logger(detail::kLoggerName);
  std::vector<GateResult> gates;

  // Both domains are decided before any gate runs.
  const bool aero_present = base::has_key(sim_result, "cd") && !sim_result.at("cd").is_null();
  const bool dynamics_present =
      base::compare_number(base::get(sim_result, "lateral_g", 0.0), base::Comparison::greater, 0);

  if (aero_present) {
    const base::Record aero_kpis = base::get(sim_result, "aero_kpis");
    const base::Record aero_manoeuvre = base::get(sim_result, "aero_manoeuvre");
    const base::Record solver = base::get(sim_result, "aero_solver");
    if (base::truthy(aero_kpis) && aero_manoeuvre.is_string() && !aero_manoeuvre.get<std::string>().empty()) {
      // The alias is needed, and so checked, only when the aerodynamic gates run.
      if (base::truthy(solver) && !solver.is_string()) throw base::kind_error("aero_solver", "a str", solver);
      const std::string alias = base::truthy(solver) ? solver.get<std::string>() : std::string("openfoam");
      base::Record aero = base::Record::object();
      aero["manoeuvre"] = aero_manoeuvre;
      aero["kpis"] = aero_kpis;
      std::vector<GateResult> found = run_spec_gates(
          aero, vehicle_spec,
          {.solver = alias, .usd_stage = options.usd_stage, .prototype_layer = options.prototype_layer});
      gates.insert(gates.end(), found.begin(), found.end());
    } else {
      log.warning("%s",
                  "Aero results present but no enriched aero_kpis/aero_manoeuvre — skipping aero gates "
                  "(no metric_rules enrichment)");
    }
  }

  if (dynamics_present) {
    std::vector<GateResult> found = run_spec_gates(
        sim_result, vehicle_spec,
        {.solver = "chrono", .usd_stage = options.usd_stage, .prototype_layer = options.prototype_layer});
    if (found.empty()) {
      log.warning("%s",
                  "Dynamics results present but run_spec_gates returned empty — no metric_rules for chrono or "
                  "manoeuvre not in spec");
    }
    gates.insert(gates.end(), found.begin(), found.end());
  }

  return format_gates(gates) + "\n";
}

}  // namespace core::gates
