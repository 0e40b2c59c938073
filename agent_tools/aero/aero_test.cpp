#include "agent_tools/aero/aero.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json_text.h"

namespace agent_tools::aero {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// A product whose replies the test scripts; it records what the tools ask.
class ScriptedProduct : public core::ProductHost {
 public:
  base::Record simulate_reply = base::Record::parse(R"({"status": "success", "cd": 0.289, "cl": 0.012})");
  base::Record gates_reply = base::Record::object();
  base::Record range_reply = nullptr;
  bool reject_backend = false;
  std::vector<std::string> calls;
  base::Record last_options;
  double last_cd = -1.0;

  base::Record set_solver(const std::string& domain, const std::string& backend) override {
    calls.push_back("set_solver " + domain + " " + backend);
    if (reject_backend) throw base::ValueError("Unknown backend '" + backend + "' for domain 'aero'.");
    return nullptr;
  }
  base::Record simulate(const core::SimulateOptions& options) override {
    calls.push_back("simulate");
    last_options = base::Record{{"nprocs", options.nprocs},
                                {"iterations", options.iterations},
                                {"body_resolution", options.body_resolution},
                                {"timesteps", options.timesteps}};
    return simulate_reply;
  }
  base::Record evaluate_gates(const base::Record* aero, const base::Record* dynamics) override {
    calls.push_back("evaluate_gates");
    EXPECT_NE(aero, nullptr);
    EXPECT_EQ(dynamics, nullptr);
    return gates_reply;
  }
  base::Record range_competitiveness(double cd) override {
    calls.push_back("range_competitiveness");
    last_cd = cd;
    return range_reply;
  }

  const std::filesystem::path& usd_path() const override { return path_; }
  std::filesystem::path product_dir() const override { return {}; }
  const base::Record& vehicle() const override { return vehicle_; }
  base::Record xlb_body_resolution() const override { return nullptr; }
  std::string name() const override { return "Sedan"; }
  bool has_dynamics() const override { return false; }
  std::string product_identifier() const override { return "sedan"; }
  base::Record targets() const override { return base::Record::object(); }
  std::pair<std::string, base::Record> resolve_dispatch_backend(const std::string&,
                                                                const core::ResolveDispatchOptions&) const override {
    return {"openfoam", nullptr};
  }
  base::Record simulate_dynamics(const core::SimulateDynamicsOptions&) override { return nullptr; }
  base::Record run_all_dynamics(const base::Record*) override { return nullptr; }

 private:
  std::filesystem::path path_ = "sedan.usda";
  base::Record vehicle_ = base::Record::object();
};

struct Fixture {
  std::shared_ptr<ScriptedProduct> product = std::make_shared<ScriptedProduct>();
  std::shared_ptr<AgentContext> ctx = std::make_shared<AgentContext>();
  Fixture() {
    ctx->platform = product;
    ctx->vname = "Sedan";
  }
};

TEST(RunSimulation, OptionsFollowSteps) {
  struct Case {
    std::int64_t steps;
    const char* want;
  };
  const Case cases[] = {
      {0, R"({"nprocs":4,"iterations":null,"body_resolution":null,"timesteps":null})"},
      {-1, R"({"nprocs":4,"iterations":null,"body_resolution":null,"timesteps":null})"},
      {2000, R"({"nprocs":4,"iterations":2000,"body_resolution":null,"timesteps":2000})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    Fixture f;
    (void)run_simulation(*f.ctx, "xlb", c.steps);
    EXPECT_EQ(f.product->last_options.dump(), c.want);
    EXPECT_EQ(f.product->calls, (std::vector<std::string>{"set_solver aero xlb", "simulate"}));
  }
}

TEST(RunSimulation, Replies) {
  struct Case {
    const char* reply;
    const char* want;
  };
  const Case cases[] = {
      {R"({"status": "success", "solver": "xlb", "cd": 0.289, "cl": 0.012, "cm_pitch": 0.0})",
       "SIMULATION COMPLETE (solver: xlb):\n  Cd = 0.289000\n  Cl = 0.012000\n  CmPitch = 0.000000\n"},
      // No "solver": the requested alias; no "cm_pitch" or null: 0.
      {R"({"status": "success", "cd": 0.3, "cl": 0.01, "cm_pitch": null})",
       "SIMULATION COMPLETE (solver: openfoam):\n  Cd = 0.300000\n  Cl = 0.010000\n  CmPitch = 0.000000\n"},
      {R"({"status": "error"})", "Simulation error: unknown"},
      {R"({"status": "error", "error": "mesh failed"})", "Simulation error: mesh failed"},
      {R"({"status": "error", "error": null})", "Simulation error: None"},
      {R"(null)", "Simulation error: unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Fixture f;
    f.product->simulate_reply = base::Record::parse(c.reply);
    EXPECT_EQ(run_simulation(*f.ctx, "openfoam"), c.want);
    ASSERT_TRUE(f.ctx->last_aero_result.has_value());
    EXPECT_EQ(*f.ctx->last_aero_result, base::Record::parse(c.reply));
  }
}

TEST(RunSimulation, RejectedBackendKeepsTheLastResult) {
  Fixture f;
  f.ctx->last_aero_result = base::Record{{"status", "success"}, {"cd", 0.3}};
  f.product->reject_backend = true;
  EXPECT_THROW((void)run_simulation(*f.ctx, "chrono"), base::ValueError);
  EXPECT_EQ((*f.ctx->last_aero_result)["cd"], 0.3);
  EXPECT_EQ(f.product->calls.size(), 1u);  // nothing simulated

  // A coefficient that is a text cannot be formatted; the record is kept.
  f.product->reject_backend = false;
  f.product->simulate_reply = base::Record::parse(R"({"status": "success", "cd": "0.3"})");
  EXPECT_THAT([&] { (void)run_simulation(*f.ctx, "xlb"); },
              ThrowsMessage<base::ValueError>(StrEq("Unknown format code 'f' for object of type 'str'")));
  EXPECT_EQ((*f.ctx->last_aero_result)["cd"], "0.3");
}

TEST(AssessTargets, Texts) {
  Fixture f;
  EXPECT_EQ(assess_aerodynamic_targets(*f.ctx), "No simulation has been run yet. Call run_simulation first.");
  EXPECT_TRUE(f.product->calls.empty());

  f.ctx->last_aero_result = base::Record{{"status", "success"}, {"cd", 0.35}};
  f.product->gates_reply = base::Record::parse(R"({"gates": [
      {"status": "PASS", "kpi": "cd"},
      {"status": "FAIL", "kpi": "cl", "message": "too much lift"},
      {"status": "FAIL", "kpi": "cm_pitch"},
      {"status": "FAIL", "kpi": "cd_a", "message": null},
      {"status": "NO_TOL", "kpi": "cl", "message": "cl: no tolerance authored in design_intent — gate cannot evaluate"},
      {"status": "NOT RUN", "kpi": "lateral_g"},
      {"status": "MAYBE", "kpi": "x"},
      {"kpi": "y"}], "all_passed": false})");
  EXPECT_EQ(assess_aerodynamic_targets(*f.ctx),
            "Sedan GATE RESULTS:\n"
            "  PASS: cd\n"
            "  FAIL: cl — too much lift\n"
            "  FAIL: cm_pitch\n"
            "  FAIL: cd_a\n"
            "  NO_TOL: cl — cl: no tolerance authored in design_intent — gate cannot evaluate\n"
            "  SKIP: lateral_g (not run)\n"
            "\n"
            "Overall: GATES FAILED");

  f.product->gates_reply = base::Record::parse(R"({"gates": [{"status": "PASS", "kpi": "cd"},
      {"status": "UNKNOWN", "kpi": "cl"}]})");
  EXPECT_EQ(assess_aerodynamic_targets(*f.ctx), "Sedan GATE RESULTS:\n  PASS: cd\n\nOverall: ALL PASS");

  // After a failed run every gate is not run: that is no pass.
  f.product->gates_reply = base::Record::parse(R"({"gates": [{"status": "NOT RUN", "kpi": "cd"},
      {"status": "NOT RUN", "kpi": "cl"}]})");
  EXPECT_EQ(assess_aerodynamic_targets(*f.ctx),
            "Sedan GATE RESULTS:\n  SKIP: cd (not run)\n  SKIP: cl (not run)\n\nOverall: NOT EVALUATED");

  for (const char* reply : {R"({"gates": []})", R"({"summary": "x"})"}) {
    f.product->gates_reply = base::Record::parse(reply);
    EXPECT_EQ(assess_aerodynamic_targets(*f.ctx), "No gates to report.");
  }
}

base::Record range_report(const char* competitors, double cda) {
  base::Record r = base::Record::parse(R"({"product": "ignored", "cd": 0.289, "cda": 0.0, "range_km": 512.46,
    "battery_kwh": 75.0, "crr": 0.009, "aux_power_kw": 2.0, "mass_kg": 1849.5, "frontal_area": 2.3,
    "competitors": [], "sensitivity_per_0_01_cd": 7.35, "range_at_target_cd": 530.5, "target_cd": 0.26})");
  r["cda"] = cda;
  r["competitors"] = base::Record::parse(competitors);
  return r;
}

TEST(RangeReport, WithOneCompetitor) {
  Fixture f;
  EXPECT_EQ(get_range_competitiveness(*f.ctx), "No aero simulation has been run yet. Call run_simulation first.");
  EXPECT_TRUE(f.product->calls.empty());

  f.ctx->last_aero_result = base::Record{{"status", "success"}, {"cd", 0.289}};
  f.product->range_reply =
      range_report(R"([{"name": "Rival", "cd": 0.27, "cda": 0.6118, "range_km": 524.9, "delta_km": -12.4}])", 0.6647);
  const std::string rule(60, '=');
  EXPECT_EQ(get_range_competitiveness(*f.ctx),
            rule + "\n"
            "Sedan RANGE COMPETITIVENESS ANALYSIS\n" +
            rule + "\n"
            "Assumptions: 75.0 kWh battery, 120 km/h highway cruise, Crr=0.009, aux=2.0 kW\n"
            "\n"
            "Sedan:\n"
            "   Cd = 0.2890 | Aref = 2.3 m² | CdA = 0.665 m²\n"
            "   Mass = 1850 kg\n"
            "   Est. highway range = 512 km\n"
            "\n"
            "COMPETITOR COMPARISON:\n"
            "   Rival: Cd=0.27, CdA=0.612 m², range=525 km (Δ -12 km vs Sedan)\n"
            "\n"
            "RANGE IMPACT SENSITIVITY:\n"
            "   Every 0.01 Cd reduction = ~7.3 km extra range\n"
            "   Target Cd (0.26) would give: 530 km range\n"
            "\n"
            "   CdA competitive within segment\n"
            "\n" +
            rule);
  EXPECT_EQ(f.product->last_cd, 0.289);
}

TEST(RangeReport, EdgesOfTheLayout) {
  // No competitors: the heading is followed by the empty line.
  const std::string none = detail::format_range_report(range_report("[]", 0.7), "V");
  EXPECT_NE(none.find("COMPETITOR COMPARISON:\n\nRANGE IMPACT SENSITIVITY:"), std::string::npos);

  struct Verdict {
    double cda;
    const char* want;
  };
  for (const Verdict& v : {Verdict{0.85, "   CdA competitive within segment"},
                           Verdict{0.9, "   CdA above segment average — moderate range disadvantage"},
                           Verdict{0.901, "   CdA significantly above segment — major range penalty vs competitors"}}) {
    SCOPED_TRACE(v.cda);
    EXPECT_NE(detail::format_range_report(range_report("[]", v.cda), "V").find(v.want), std::string::npos);
  }

  const std::string plus = detail::format_range_report(
      range_report(R"([{"name": "R", "cd": 0.3, "cda": 0.7, "range_km": 500.0, "delta_km": 0.3}])", 0.7), "V");
  EXPECT_NE(plus.find("(Δ +0 km vs V)"), std::string::npos);

  EXPECT_THAT([] { (void)detail::format_range_report(range_report(R"([{"name": "R"}])", 0.7), "V"); },
              ThrowsMessage<base::KeyError>(StrEq("'cd'")));

  // A failed run without "cd" asks for the estimate at 0.
  Fixture f;
  f.ctx->last_aero_result = base::Record{{"status", "error"}};
  f.product->range_reply = range_report("[]", 0.7);
  (void)get_range_competitiveness(*f.ctx);
  EXPECT_EQ(f.product->last_cd, 0.0);
}

TEST(RegisterTools, FallbackSchemas) {
  Fixture f;
  const base::Record empty = base::Record::array();
  for (const base::Record* solvers : std::vector<const base::Record*>{nullptr, &empty}) {
    const ToolTable table = register_tools(f.ctx, solvers);
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[0].name, "run_simulation");
    EXPECT_EQ(table[1].name, "assess_aerodynamic_targets");
    EXPECT_EQ(table[2].name, "get_range_competitiveness");
    EXPECT_EQ(base::json_text(table[0].schema),
              R"({"type": "function", "function": {"name": "run_simulation", "description": "Run CFD simulation. )"
              R"(Choose solver based on the brief: 'openfoam' for OpenFOAM; 'xlb' for XLB (fast GPU); 'domino' for )"
              R"(DoMINO (instant surrogate). Returns Cd, Cl, CmPitch, cell count, convergence status.", "parameters": )"
              R"({"type": "object", "properties": {"solver": {"type": "string", "enum": ["openfoam", "xlb", "domino"], )"
              R"("description": "Solver backend: 'openfoam'=OpenFOAM (highest accuracy); 'xlb'=XLB (GPU, fast); )"
              R"('domino'=DoMINO (instant surrogate). Default is 'openfoam'."}, "steps": {"type": "integer", )"
              R"("description": "Total simulation steps/iterations. Lower = faster, less converged. Default (0) uses )"
              R"(the solver default. Use when the brief asks for fewer steps (e.g. '2000 steps', '100 iterations', )"
              R"('quick run')."}}, "required": ["solver"]}}})");
    EXPECT_EQ(base::json_text(table[1].schema),
              R"({"type": "function", "function": {"name": "assess_aerodynamic_targets", "description": "Evaluate )"
              R"(the last simulation against design_intent targets. No parameters needed \u2014 reads from the )"
              R"(platform's result store.", "parameters": {"type": "object", "properties": {}}}})");
    EXPECT_EQ(base::json_text(table[2].schema),
              R"({"type": "function", "function": {"name": "get_range_competitiveness", "description": "Analyse )"
              R"(range competitiveness vs benchmarked competitors. No parameters needed \u2014 reads Cd from the )"
              R"(last simulation.", "parameters": {"type": "object", "properties": {}}}})");
  }
}

TEST(RegisterTools, SolverLists) {
  Fixture f;
  const base::Record one = base::Record::parse(R"([{"alias": "xlb", "name": "XLB", "kind": "surrogate", "gpu": true}])");
  const ToolTable table = register_tools(f.ctx, &one);
  const base::Record& fn = table[0].schema["function"];
  EXPECT_EQ(fn["description"],
            "Run CFD simulation. Choose solver based on the brief: 'xlb' for XLB (fast GPU) (instant surrogate). "
            "Returns Cd, Cl, CmPitch, cell count, convergence status.");
  EXPECT_EQ(fn["parameters"]["properties"]["solver"]["enum"].dump(), R"(["xlb"])");
  EXPECT_EQ(fn["parameters"]["properties"]["solver"]["description"],
            "Solver backend: 'xlb'=XLB (GPU, fast) (instant surrogate). Default is 'xlb'.");

  // The function uses the first alias as its default and reads the context afresh.
  (void)table[0].fn(base::Record::object());
  EXPECT_EQ(f.product->calls.at(0), "set_solver aero xlb");
  (void)table[0].fn(base::Record{{"solver", "openfoam"}, {"steps", 100}});
  EXPECT_EQ(f.product->calls.at(2), "set_solver aero openfoam");
  EXPECT_EQ(f.product->last_options["timesteps"], 100);
  EXPECT_THAT([&] { (void)table[0].fn(base::Record{{"steps", "many"}}); },
              ThrowsMessage<base::TypeError>(StrEq("steps must be an int, not 'str'")));

  const base::Record plain = base::Record::parse(R"([{"alias": "openfoam", "name": 7}])");
  EXPECT_EQ(register_tools(f.ctx, &plain)[0].schema["function"]["parameters"]["properties"]["solver"]["description"],
            "Solver backend: 'openfoam'=7 (highest accuracy). Default is 'openfoam'.");

  // Two registrations share nothing but the context.
  const ToolTable other = register_tools(f.ctx);
  EXPECT_EQ(other[0].schema["function"]["parameters"]["properties"]["solver"]["enum"].size(), 3u);
}

TEST(RegisterTools, BadSolverLists) {
  Fixture f;
  const base::Record text = "openfoam";
  EXPECT_THAT([&] { (void)register_tools(f.ctx, &text); },
              ThrowsMessage<base::TypeError>(StrEq("aero_solvers must be a list, not 'str'")));
  // All aliases are read first, then the default is checked, then the names.
  struct Case {
    const char* solvers;
    bool type_error;  // else a key error
    const char* message;
  };
  const Case cases[] = {
      {R"([{"name": "OpenFOAM"}])", false, "'alias'"},
      // The first entry lacks its name, the second its alias: the alias counts.
      {R"([{"alias": "openfoam"}, {"name": "XLB"}])", false, "'alias'"},
      {R"([{"alias": 1, "name": "One"}, {"alias": "xlb", "name": "XLB"}])", true,
       "solver default must be a str, not 'int'"},
      // A first alias that is not text counts before a missing name.
      {R"([{"alias": 1}])", true, "solver default must be a str, not 'int'"},
      {R"([{"alias": "openfoam", "name": "OpenFOAM"}, {"alias": "xlb"}])", false, "'name'"},
      {R"(["openfoam"])", true, "aero solver entry must be a dict, not 'str'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.solvers);
    const base::Record solvers = base::Record::parse(c.solvers);
    const auto call = [&] { (void)register_tools(f.ctx, &solvers); };
    if (c.type_error) {
      EXPECT_THAT(call, ThrowsMessage<base::TypeError>(StrEq(c.message)));
    } else {
      EXPECT_THAT(call, ThrowsMessage<base::KeyError>(StrEq(c.message)));
    }
  }
}

TEST(AgentContext, NoProductIsAnAttributeError) {
  AgentContext ctx;
  ctx.last_aero_result = base::Record::object();
  EXPECT_THAT([&] { (void)assess_aerodynamic_targets(ctx); },
              ThrowsMessage<base::AttributeError>(StrEq("'AgentContext' object has no attribute 'platform'")));
}

}  // namespace
}  // namespace agent_tools::aero
