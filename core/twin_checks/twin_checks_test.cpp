#include "core/twin_checks/twin_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/errors.h"

namespace core::twin_checks {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// A host whose name and targets the test sets; the rows other mixins provide
// are never reached here.
class TestHost : public GatesMixin {
 public:
  base::Record targets_value = base::Record::object();
  std::string name_value = "Sedan";
  int evaluations = 0;

  base::Record evaluate_gates(const base::Record* aero = nullptr, const base::Record* dynamics = nullptr) override {
    ++evaluations;
    return GatesMixin::evaluate_gates(aero, dynamics);
  }

  const std::filesystem::path& usd_path() const override { return path_; }
  std::filesystem::path product_dir() const override { return {}; }
  const base::Record& vehicle() const override { return vehicle_; }
  base::Record xlb_body_resolution() const override { return nullptr; }
  std::string name() const override { return name_value; }
  bool has_dynamics() const override { return false; }
  std::string product_identifier() const override { return ""; }
  base::Record targets() const override { return targets_value; }
  base::Record set_solver(const std::string&, const std::string&) override { return nullptr; }
  std::pair<std::string, base::Record> resolve_dispatch_backend(const std::string&,
                                                                const ResolveDispatchOptions&) const override {
    return {"openfoam", nullptr};
  }
  base::Record range_competitiveness(double) override { return nullptr; }
  base::Record simulate(const SimulateOptions&) override { return nullptr; }
  base::Record simulate_dynamics(const SimulateDynamicsOptions&) override { return nullptr; }
  base::Record run_all_dynamics(const base::Record*) override { return nullptr; }

 private:
  std::filesystem::path path_ = "sedan.usda";
  base::Record vehicle_ = base::Record::object();
};

// The targets record of a product with dynamics, as the product object builds it.
base::Record full_targets() {
  return base::Record::parse(R"J({"cd": 0.3, "cl": 0.1, "cm_pitch": 0.0,
    "target_cd_tol": 0.01, "target_cl_tol": null, "target_cm_tol": 0.02,
    "lateral_g": 0.8, "yaw_rate_dps": 15.0, "roll_angle_deg": 3.0})J");
}

TEST(EvaluateGates, NoTargetsGivesEmptyPassingEvaluation) {
  TestHost host;
  const base::Record e = host.evaluate_gates();
  EXPECT_EQ(e.dump(), R"J({"gates":[],"all_passed":true,"summary":"No targets defined in design intent."})J");
}

TEST(EvaluateGates, NoResultsLeavesEveryGateNotRun) {
  TestHost host;
  host.targets_value = full_targets();
  const base::Record e = host.evaluate_gates();
  ASSERT_EQ(e["gates"].size(), 6u);
  EXPECT_TRUE(e["all_passed"].get<bool>());
  EXPECT_EQ(e["summary"], "0 passed, 0 failed, 6 not run (6 total)");
  // A "NOT RUN" record has nine keys: no tolerance.
  EXPECT_EQ(e["gates"][0].dump(),
            R"J({"req_id":"KPI-CD","domain":"aero","kpi":"cd","passed":null,"value":null,"threshold":0.3,)J"
            R"J("operator":"within","description":"Drag coefficient (Cd)","status":"NOT RUN"})J");
  EXPECT_EQ(e["gates"][3]["req_id"], "KPI-LATERAL_G");
  EXPECT_EQ(e["gates"][3]["operator"], "gte");
  EXPECT_EQ(e["gates"][4]["operator"], "lte");
}

TEST(EvaluateGates, AeroResultJudgedDynamicsNotRun) {
  TestHost host;
  host.targets_value = full_targets();
  const base::Record aero = base::Record::parse(R"J({"status": "success", "cd": 0.305, "cl": 0.12})J");
  const base::Record e = host.evaluate_gates(&aero);
  const base::Record& g = e["gates"];
  EXPECT_EQ(g[0]["status"], "PASS");
  EXPECT_EQ(g[0]["tolerance"], 0.01);
  // cl has no tolerance: NO_TOL, counted as failed.
  EXPECT_EQ(g[1].dump(),
            R"J({"req_id":"KPI-CL","domain":"aero","kpi":"cl","passed":false,"value":0.12,"threshold":0.1,)J"
            R"J("tolerance":null,"operator":"within","description":"Lift coefficient (Cl)","status":"NO_TOL",)J"
            R"J("message":"cl: no tolerance authored in design_intent — gate cannot evaluate"})J");
  // cm_pitch absent from a successful result: only that gate is not run.
  EXPECT_EQ(g[2]["status"], "NOT RUN");
  EXPECT_EQ(g[3]["status"], "NOT RUN");
  EXPECT_FALSE(e["all_passed"].get<bool>());
  EXPECT_EQ(e["summary"], "1 passed, 1 failed, 4 not run (6 total)");
}

TEST(EvaluateGates, ResultThatDidNotSucceedIsNotRun) {
  for (const char* text : {R"J({"status": "error", "cd": 0.3})J", R"J({"status": "ok", "cd": 0.3})J",
                           R"J({"cd": 0.3})J", R"J({})J", R"J({"status": "success", "cd": null})J"}) {
    SCOPED_TRACE(text);
    TestHost host;
    host.targets_value = base::Record::parse(R"J({"cd": 0.3, "target_cd_tol": null})J");
    const base::Record aero = base::Record::parse(text);
    const base::Record e = host.evaluate_gates(&aero);
    EXPECT_EQ(e["gates"][0]["status"], "NOT RUN");
    EXPECT_TRUE(e["all_passed"].get<bool>());
  }
}

TEST(EvaluateGates, ToleranceEdgesAndOperators) {
  struct Case {
    const char* targets;
    const char* kpi;
    double value;
    const char* want;
  };
  const Case cases[] = {
      {R"J({"cd": 0.25, "target_cd_tol": 0.03125})J", "cd", 0.28125, "PASS"},  // difference equals tolerance
      {R"J({"cd": 0.25, "target_cd_tol": 0.03125})J", "cd", 0.21875, "PASS"},
      {R"J({"cd": 0.25, "target_cd_tol": 0.03125})J", "cd", 0.29, "FAIL"},
      {R"J({"cd": 0.30, "target_cd_tol": 0.01})J", "cd", 0.31, "FAIL"},  // 0.31 - 0.30 > 0.01 in doubles
      {R"J({"cd": 0.3, "target_cd_tol": 0.0})J", "cd", 0.3, "PASS"},
      {R"J({"cd": 0.3, "target_cd_tol": 0.0})J", "cd", 0.3000001, "FAIL"},
      {R"J({"cd": "0.3", "target_cd_tol": "0.01"})J", "cd", 0.305, "PASS"},  // numeric texts are parsed
      {R"J({"cd": 0.0, "target_cd_tol": 0.01})J", "cd", 0.005, "PASS"},      // a zero target is judged
      {R"J({"lateral_g": 0.8})J", "lateral_g", 0.8, "PASS"},
      {R"J({"lateral_g": 0.8})J", "lateral_g", 0.72, "FAIL"},
      {R"J({"yaw_rate_dps": 15.0})J", "yaw_rate_dps", 15.0, "PASS"},
      {R"J({"roll_angle_deg": 3.0})J", "roll_angle_deg", 3.5, "FAIL"},
      {R"J({"lateral_g": 0.8})J", "lateral_g", std::nan(""), "FAIL"},
      {R"J({"yaw_rate_dps": 15.0})J", "yaw_rate_dps", std::nan(""), "FAIL"},
      {R"J({"cd": 0.3, "target_cd_tol": 0.01})J", "cd", std::nan(""), "FAIL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.targets) + " " + c.kpi);
    TestHost host;
    host.targets_value = base::Record::parse(c.targets);
    base::Record result = base::Record::object();
    result["status"] = "success";
    result[c.kpi] = c.value;
    const base::Record e = std::string(c.kpi).starts_with("c") ? host.evaluate_gates(&result)
                                                                : host.evaluate_gates(nullptr, &result);
    ASSERT_EQ(e["gates"].size(), 1u);  // tolerance keys give no gates of their own
    EXPECT_EQ(e["gates"][0]["status"], c.want);
  }
}

TEST(EvaluateGates, TargetWithoutValueGivesNoGate) {
  TestHost host;
  host.targets_value = base::Record::parse(R"J({"cd": null, "cl": 0.1, "target_cl_tol": 0.01})J");
  const base::Record e = host.evaluate_gates();
  ASSERT_EQ(e["gates"].size(), 1u);
  EXPECT_EQ(e["gates"][0]["kpi"], "cl");
}

TEST(EvaluateGates, ValuesThatDoNotConvertEndTheEvaluation) {
  TestHost host;
  host.targets_value = base::Record::parse(R"J({"cd": 0.3, "target_cd_tol": 0.01})J");
  const base::Record text = base::Record::parse(R"J({"status": "success", "cd": "fast"})J");
  EXPECT_THROW((void)host.evaluate_gates(&text), base::ValueError);
  const base::Record list = base::Record::parse(R"J({"status": "success", "cd": [0.3]})J");
  EXPECT_THROW((void)host.evaluate_gates(&list), base::TypeError);
  host.targets_value = base::Record::parse(R"J({"cd": 0.3, "target_cd_tol": "wide"})J");
  const base::Record ok = base::Record::parse(R"J({"status": "success", "cd": 0.3})J");
  EXPECT_THROW((void)host.evaluate_gates(&ok), base::ValueError);
}

TEST(EvaluateOperator, Table) {
  struct Case {
    const char* op;
    double value;
    double target;
    bool want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"lte", 1.0, 1.0, true},  {"lte", 1.1, 1.0, false}, {"gte", 1.0, 1.0, true},
      {"gte", 0.9, 1.0, false}, {"lt", 1.0, 1.0, false},  {"gt", 1.1, 1.0, true},
      {"eq", 0.0, 5e-10, true}, {"eq", 0.0, 1e-9, false},  // strictly below 1e-9
      {"max", 1.0, 2.0, true},  {"max", 3.0, 2.0, false},  // unknown words act as "lte"
      {"lte", nan, 1.0, false}, {"gte", 1.0, nan, false},  {"eq", nan, nan, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op));
    EXPECT_EQ(detail::evaluate_operator(c.op, c.value, c.target), c.want);
  }
  EXPECT_THAT([] { (void)detail::evaluate_operator("within", 1.0, 1.0); },
              ThrowsMessage<base::ValueError>(StrEq("'within' operator requires an explicit tolerance — call "
                                                    "evaluate_gates() which reads tolerance from design_intent")));
}

TEST(GateMessage, Forms) {
  struct Case {
    const char* record;
    const char* want;
  };
  const Case cases[] = {
      {R"J({"kpi": "cd", "value": 0.305, "threshold": 0.3, "operator": "within", "tolerance": 0.01, "status": "PASS"})J",
       "cd=0.3050 vs target 0.3000 (|Δ|=0.0050 ≤ tol 0.010) → PASS"},
      {R"J({"kpi": "cd", "value": 0.35, "threshold": 0.3, "operator": "within", "tolerance": 0.01, "status": "FAIL"})J",
       "cd=0.3500 vs target 0.3000 (|Δ|=0.0500 ≤ tol 0.010) → FAIL"},
      {R"J({"kpi": "yaw_rate_dps", "value": 17.25, "threshold": 15.0, "operator": "lte", "status": "FAIL"})J",
       "yaw_rate_dps=17.25 vs ≤ 15.0 → FAIL"},
      {R"J({"kpi": "lateral_g", "value": 0.85, "threshold": 0.8, "operator": "gte", "tolerance": null,
           "status": "PASS"})J",
       "lateral_g=0.85 vs ≥ 0.8 → PASS"},
      {R"J({"kpi": "cl", "value": 0.12, "threshold": 0.1, "operator": "within", "tolerance": null,
           "status": "NO_TOL"})J",
       "cl=0.12 vs within 0.1 → NO_TOL"},
      {R"J({"kpi": "x", "value": 1e-05, "threshold": 2.5e16, "operator": "eq", "status": "FAIL"})J",
       "x=1e-05 vs = 2.5e+16 → FAIL"},
      // A record that did not run shows its missing value as None.
      {R"J({"kpi": "cd", "value": null, "threshold": 0.3, "operator": "within", "status": "NOT RUN"})J",
       "cd=None vs within 0.3 → NOT RUN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(detail::gate_message(base::Record::parse(c.record)), c.want);
  }
  // A missing key is found before any value is written.
  EXPECT_THAT([] { (void)detail::gate_message(base::Record::parse(R"J({"kpi": "cd", "value": null})J")); },
              ThrowsMessage<base::KeyError>(StrEq("'threshold'")));
  EXPECT_THAT([] { (void)detail::gate_message(base::Record::parse(R"J({"value": null, "threshold": 0.3, "operator": "lte"})J")); },
              ThrowsMessage<base::KeyError>(StrEq("'kpi'")));
}

TEST(GateViews, EachViewEvaluatesOnceAndReshapes) {
  TestHost host;
  host.targets_value = full_targets();
  const base::Record aero = base::Record::parse(R"J({"status": "success", "cd": 0.35, "cl": 0.12, "cm_pitch": 0.0})J");
  const base::Record dyn =
      base::Record::parse(R"J({"status": "success", "lateral_g": 0.72, "yaw_rate_dps": 17.25})J");

  const base::Record report = host.run_gates(&aero, &dyn);
  EXPECT_EQ(host.evaluations, 1);
  // roll_angle_deg did not run and is left out; the summary still counts it.
  ASSERT_EQ(report["gates"].size(), 5u);
  EXPECT_EQ(report["gates"][0].dump(),
            R"J({"name":"KPI-CD","passed":false,"domain":"aero","message":)J"
            R"J("cd=0.3500 vs target 0.3000 (|Δ|=0.0500 ≤ tol 0.010) → FAIL"})J");
  EXPECT_EQ(report["gates"][1]["message"], "cl=0.12 vs within 0.1 → NO_TOL");
  EXPECT_FALSE(report["all_passed"].get<bool>());
  EXPECT_EQ(report["report"], "1 passed, 4 failed, 1 not run (6 total)");

  const base::Record a = host.assess(&aero, &dyn);
  EXPECT_EQ(host.evaluations, 2);
  EXPECT_EQ(a["product"], "Sedan");
  EXPECT_EQ(a["overall"], "FAIL");
  EXPECT_EQ(a["assessment"]["cd"].dump(), R"J({"value":0.35,"target":0.3,"pass":false})J");
  EXPECT_FALSE(a["assessment"].contains("roll_angle_deg"));
  EXPECT_EQ(a["recommendations"].dump(),
            R"J(["cd (0.3500) < target (within 0.3)","cl (0.1200) < target (within 0.1)",)J"
            R"J("lateral_g (0.7200) < target (gte 0.8)","yaw_rate_dps (17.2500) > target (lte 15.0)"])J");

  EXPECT_EQ(host.post_simulation(&aero, &dyn), "1 passed, 4 failed, 1 not run (6 total)");
  EXPECT_EQ(host.evaluations, 3);
}

TEST(GateViews, NothingRanOrNoTargets) {
  TestHost host;
  const base::Record empty = host.assess();
  EXPECT_EQ(empty.dump(), R"J({"product":"Sedan","overall":"PASS","assessment":{},"recommendations":[]})J");
  EXPECT_EQ(host.post_simulation(), "No targets defined in design intent.");
  EXPECT_EQ(host.run_gates()["report"], "No targets defined in design intent.");

  host.targets_value = full_targets();
  const base::Record report = host.run_gates();
  EXPECT_TRUE(report["gates"].empty());
  EXPECT_TRUE(report["all_passed"].get<bool>());
  EXPECT_EQ(host.assess()["overall"], "PASS");
  EXPECT_EQ(host.post_simulation(), "0 passed, 0 failed, 6 not run (6 total)");
}

}  // namespace
}  // namespace core::twin_checks
