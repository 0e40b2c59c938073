// The workflow plan and its run on a host whose aerodynamic run and dynamics
// batch are scripted.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/record.h"
#include "core/product_host/fakes/fake_twin_base.h"
#include "core/twin_plan/twin_plan.h"

namespace core::twin_plan {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

class Host : public FakeTwinBase, public WorkflowMixin {
 public:
  Host() {
    display_name = "Sedan";
    dynamics = true;
  }

  std::optional<std::vector<std::string>> domains;  // replaces the product's own when set
  base::Record aero = base::Record::parse(R"({"status": "success", "cd": 0.29})");
  base::Record batch = base::Record::parse(R"({"status": "completed", "requested": [], "results": [
      {"status": "success", "manoeuvre": "step_steer", "lateral_g": 0.5}], "failures": []})");
  std::vector<std::string> calls;

  std::vector<std::string> domains_for_product() const override {
    return domains ? *domains : WorkflowMixin::domains_for_product();
  }
  base::Record simulate(const SimulateOptions& options) override {
    EXPECT_EQ(options.nprocs, 4);  // the defaults
    EXPECT_TRUE(options.iterations.is_null());
    calls.emplace_back("simulate");
    return aero;
  }
  base::Record simulate_dynamics(const SimulateDynamicsOptions&) override { return nullptr; }
  base::Record run_all_dynamics(const base::Record* manoeuvres) override {
    EXPECT_EQ(manoeuvres, nullptr);
    calls.emplace_back("run_all_dynamics");
    return batch;
  }
  base::Record evaluate_gates(const base::Record*, const base::Record*) override { return nullptr; }
};

// A batch of runs in the default order.
base::Record batch_of(const char* results, const char* failures = "[]") {
  return base::Record::parse(std::string(R"({"status": "completed", "requested": ["step_steer", "lane_change",
      "steady_state_cornering", "cruise"], "results": )") + results + R"(, "failures": )" + failures + "}");
}

TEST(Workflow, BriefOfAProductWithDynamics) {
  Host host;
  const base::Record plan = host.generate_workflow();
  EXPECT_EQ(plan["domains"], base::Record::parse(R"(["aero", "dynamics"])"));
  EXPECT_EQ(plan["brief"].get<std::string>(),
            "Product Sedan: 2 domain(s) to simulate.\n"
            "\n"
            "Workflow:\n"
            "  1. Run aero solver (OpenFOAM)\n"
            "  2. Run dynamics solver (Chrono)\n"
            "\n"
            "After all domains: check gate results for overall pass/fail.\n"
            "  Use --only-domain <name> / --skip-domain <name> to filter.");
  EXPECT_EQ(plan.begin().key(), "domains");
}

TEST(Workflow, EmptyPlan) {
  Host host;
  host.domains = std::vector<std::string>{};
  EXPECT_EQ(host.generate_workflow().dump(),
            R"({"domains":[],"brief":"Product Sedan has no known product type. No simulation workflow to execute."})");
  const base::Record run = host.run_workflow();
  EXPECT_EQ(run.dump(),
            R"({"status":"ok","workflow":{"domains":[],"brief":"Product Sedan has no known product type. )"
            R"(No simulation workflow to execute."},"domain_results":{},"gate_reports":{},)"
            R"("overall_status":"pass","domains_run":[]})");
  EXPECT_TRUE(host.calls.empty());
}

TEST(Workflow, WithoutDynamicsOnlyTheAerodynamicRunIsMade) {
  Host host;
  host.dynamics = false;
  const base::Record plan = host.generate_workflow();
  EXPECT_EQ(plan["brief"].get<std::string>(),
            "Product Sedan: 1 domain(s) to simulate.\n\nWorkflow:\n  1. Run aero solver (OpenFOAM)\n\n"
            "After all domains: check gate results for overall pass/fail.\n"
            "  Use --only-domain <name> / --skip-domain <name> to filter.");
  const base::Record run = host.run_workflow();
  EXPECT_THAT(host.calls, ElementsAre("simulate"));
  EXPECT_EQ(run.dump(),
            std::string(R"({"status":"ok","workflow":)") + plan.dump() +
                R"(,"domain_results":{"aero":{"status":"success","cd":0.29}},"gate_reports":{},)"
                R"("overall_status":"pass","domains_run":["aero"]})");
}

TEST(Workflow, OtherDomainsAreSkippedAndNamedByThemselves) {
  Host host;
  host.domains = std::vector<std::string>{"thermal", "wind"};
  const std::string brief = host.generate_workflow()["brief"];
  EXPECT_THAT(brief, testing::HasSubstr("  1. Run thermal solver (thermal)\n  2. Run wind solver (wind)\n"));
  const base::Record run = host.run_workflow();
  EXPECT_EQ(run["domain_results"].dump(),
            R"({"thermal":{"status":"skipped","reason":"Solver for 'thermal' not yet implemented"},)"
            R"("wind":{"status":"skipped","reason":"Solver for 'wind' not yet implemented"}})");
  EXPECT_EQ(run["gate_reports"].dump(),
            R"j({"thermal":"Domain 'thermal' skipped (no solver)","wind":"Domain 'wind' skipped (no solver)"})j");
  EXPECT_EQ(run["overall_status"], "pass");  // a skipped domain fails nothing
  EXPECT_TRUE(host.calls.empty());
}

TEST(Workflow, AerodynamicStatusDecidesTheOverallStatus) {
  struct Case {
    const char* aero;
    const char* report;  // nullptr: not failed
  };
  constexpr Case kCases[] = {
      {R"({"status": "error", "error": "gateway down"})", "Aero simulation failed: gateway down"},
      {R"({"status": "diverged"})", "Aero simulation failed: unknown"},
      {R"({"status": "error", "error": null})", "Aero simulation failed: None"},
      {R"({"status": 0, "error": 12})", "Aero simulation failed: 12"},
      {R"({"status": "success"})", nullptr},
      {R"({"status": "ok"})", nullptr},
      {R"({"status": null})", nullptr},
      {R"({"cd": 0.3})", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.aero);
    Host host;
    host.aero = base::Record::parse(c.aero);
    const base::Record run = host.run_workflow();
    EXPECT_THAT(host.calls, ElementsAre("simulate", "run_all_dynamics"));  // dynamics runs either way
    EXPECT_EQ(run["domain_results"]["aero"], host.aero);
    if (c.report != nullptr) {
      EXPECT_EQ(run["gate_reports"].dump(), base::Record({{"aero", c.report}}).dump());
      EXPECT_EQ(run["overall_status"], "fail");
      EXPECT_EQ(run["status"], "partial");
    } else {
      EXPECT_EQ(run["gate_reports"], base::Record::object());
      EXPECT_EQ(run["overall_status"], "pass");
      EXPECT_EQ(run["status"], "ok");
    }
  }
}

TEST(Workflow, DynamicsFoldTakesSignedPeaksAndTheFirstRunThatReachedThem) {
  struct Case {
    const char* name;
    const char* results;
    const char* fold;
  };
  constexpr Case kCases[] = {
      {"ties keep the first run",
       R"([{"status": "success", "manoeuvre": "step_steer", "lateral_g": 0.61, "solver": "chrono_9.0.1", "converged": null},
           {"status": "success", "manoeuvre": "lane_change", "lateral_g": 0.75},
           {"status": "success", "manoeuvre": "steady_state_cornering", "lateral_g": null},
           {"status": "success", "manoeuvre": "cruise", "lateral_g": 0.75}])",
       R"({"status":"success","lateral_g":0.75,"lateral_g_manoeuvre":"lane_change","solver":"chrono_9.0.1","converged":null})"},
      {"failed runs take part, signed comparison, no name",
       R"([{"status": "error", "error": "crashed", "manoeuvre": "step_steer", "roll_angle_deg": -2.5},
           {"status": "success", "manoeuvre": "lane_change", "lateral_g": 0.8, "roll_angle_deg": -1.0},
           {"status": "success", "manoeuvre": "steady_state_cornering", "lateral_g": 0.5},
           {"status": "success", "yaw_rate_dps": 12}])",
       R"({"status":"success","lateral_g":0.8,"lateral_g_manoeuvre":"lane_change","yaw_rate_dps":12,)"
       R"("yaw_rate_dps_manoeuvre":"?","roll_angle_deg":-1.0,"roll_angle_deg_manoeuvre":"lane_change"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Host host;
    host.batch = batch_of(c.results);
    const base::Record run = host.run_workflow();
    EXPECT_EQ(run["domain_results"]["dynamics"].dump(), c.fold);
    EXPECT_EQ(run["domain_results"]["_dynamics_info"], host.batch);
    EXPECT_EQ(run["overall_status"], "pass");
    std::vector<std::string> keys;
    for (const auto& [key, value] : run["domain_results"].items()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("aero", "dynamics", "_dynamics_info"));
    EXPECT_EQ(run["domains_run"], base::Record::parse(R"(["aero", "dynamics"])"));
  }
}

TEST(Workflow, ABatchWithoutASuccessfulRunFailsTheWorkflow) {
  struct Case {
    const char* name;
    const char* results;
    const char* failures;
    const char* fold;
    const char* report;
  };
  constexpr Case kCases[] = {
      {"every run failed",
       R"([{"status": "error", "error": "diverged", "solver": "chrono_9.0.1", "lateral_g": 0.4},
           {"status": "error", "error": "crashed"}])",
       "[]",
       R"({"status":"error","lateral_g":0.4,"lateral_g_manoeuvre":"?","solver":"chrono_9.0.1"})",
       "Dynamics simulation failed: diverged"},
      {"no error text", R"([{"status": "timeout"}])", "[]", R"({"status":"error"})",
       "Dynamics simulation failed: unknown"},
      {"every run raised", "[]",
       R"([{"manoeuvre": "step_steer", "error": "No module named 'mcp.mcp_client'"}])",
       R"({"status":"error"})", "Dynamics simulation failed: No module named 'mcp.mcp_client'"},
      // Run order decides which failure is named, whether the run raised or returned.
      {"the first run raised", R"([{"status": "error", "error": "crashed"}])",
       R"([{"manoeuvre": "step_steer", "error": "gateway unreachable"}])", R"({"status":"error"})",
       "Dynamics simulation failed: gateway unreachable"},
      {"a later run raised", R"([{"status": "error", "error": "crashed"}])",
       R"([{"manoeuvre": "lane_change", "error": "gateway unreachable"}])", R"({"status":"error"})",
       "Dynamics simulation failed: crashed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Host host;
    host.batch = batch_of(c.results, c.failures);
    const base::Record run = host.run_workflow();
    EXPECT_EQ(run["domain_results"]["dynamics"].dump(), c.fold);
    EXPECT_EQ(run["gate_reports"].dump(), base::Record({{"dynamics", c.report}}).dump());
    EXPECT_EQ(run["overall_status"], "fail");
    EXPECT_EQ(run["status"], "partial");
  }
  // One successful run is enough.
  Host host;
  host.batch = batch_of(R"([{"status": "error"}, {"status": "success"}])");
  EXPECT_EQ(host.run_workflow()["overall_status"], "pass");
}

TEST(Workflow, ErrorsOfTheStepsEndTheRun) {
  Host host;
  host.aero = nullptr;
  EXPECT_THAT([&] { (void)host.run_workflow(); },
              ThrowsMessage<base::TypeError>(StrEq("aero_result must be a dict, not 'NoneType'")));
  EXPECT_THAT(host.calls, ElementsAre("simulate"));
  host.batch = base::Record::parse(R"({"results": [{"status": "success", "lateral_g": "high"}]})");
  host.aero = base::Record::object();
  EXPECT_THAT([&] { (void)host.run_workflow(); },
              ThrowsMessage<base::TypeError>(StrEq("lateral_g must be a number, not 'str'")));
}

}  // namespace
}  // namespace core::twin_plan
