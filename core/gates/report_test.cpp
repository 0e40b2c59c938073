#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/log.h"
#include "core/gates/gates.h"
#include "platform/fakes/fake_mcp_transport.h"
#include "platform/mcp_transport.h"

namespace core::gates {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

constexpr const char* kAeroWarning =
    "WARNING:ovimel_platform.core.gates:Aero results present but no enriched aero_kpis/aero_manoeuvre — "
    "skipping aero gates (no metric_rules enrichment)";
constexpr const char* kDynamicsWarning =
    "WARNING:ovimel_platform.core.gates:Dynamics results present but run_spec_gates returned empty — no "
    "metric_rules for chrono or manoeuvre not in spec";

TEST(FormatGates, GoldenReportsForNoneOneAndTwoGates) {
  EXPECT_EQ(format_gates({}), "SANITY GATES:\n  (no gates evaluated)\n\n  0/0 — INCONCLUSIVE");
  EXPECT_FALSE(all_gates_passed({}));

  const GateResult pass{"lateral_g_target", true, "lateral_g=0.8123 g ≤ target 0.9000 g [R1]", 0.81234, 0.9};
  const GateResult fail{"R2_req", false, ""};
  EXPECT_EQ(format_gates({pass}),
            "SANITY GATES:\n  [PASS] lateral_g_target: lateral_g=0.8123 g ≤ target 0.9000 g [R1]\n\n"
            "  1/1 passed — ALL CLEAR");
  EXPECT_TRUE(all_gates_passed({pass}));
  // An empty message leaves the line ending in ": ".
  EXPECT_EQ(format_gates({pass, fail}),
            "SANITY GATES:\n  [PASS] lateral_g_target: lateral_g=0.8123 g ≤ target 0.9000 g [R1]\n"
            "  [FAIL] R2_req: \n\n  1/2 passed — GATES FAILED");
  EXPECT_FALSE(all_gates_passed({pass, fail}));
  EXPECT_FALSE(all_gates_passed({fail, pass}));
}

class PostSimulationTest : public ::testing::Test {
 protected:
  PostSimulationTest() {
    fake_->serve("openfoam", "get_metric_rules", base::Record::parse(R"({"manoeuvres": {"cruise": {"kpis": {
        "cd": {"signal": "cd", "reducer": "value", "window": null, "gate": {"operator": "leq"},
               "target_attr": "targetCd"}}}}})"));
    fake_->serve("xlb", "get_metric_rules", base::Record::parse(R"({"manoeuvres": {"cruise": {"kpis": {
        "cd": {"signal": "cd", "reducer": "value", "window": null, "gate": {}, "target_value": 0.2}}}}})"));
    fake_->serve("chrono", "get_metric_rules", base::Record::parse(R"({"manoeuvres": {"step": {"kpis": {
        "lateral_g": {"signal": "lateral_g", "reducer": "peak_absolute", "window": null, "gate": {"operator": "geq"},
                      "target_attr": "targetLateralG", "units": "g"}}}}})"));
  }

  std::shared_ptr<platform::FakeMcpTransport> fake_ = std::make_shared<platform::FakeMcpTransport>();
  platform::ScopedService<platform::McpTransport> use_{platform::mcp_transport(), fake_};
  base::ScopedLogCapture log_{base::LogLevel::debug};
  const base::Record vehicle_ = {{"target_cd", 0.35}, {"target_lateral_g", 0.8}};
};

TEST_F(PostSimulationTest, BothDomainsInOneReportAeroFirst) {
  const base::Record run = base::Record::parse(R"({"cd": 0.3, "aero_kpis": {"cd": 0.3}, "aero_manoeuvre": "cruise",
      "aero_solver": null, "lateral_g": 0.85, "manoeuvre": "step", "kpis": {"lateral_g": 0.85}})");
  EXPECT_EQ(post_simulation(run, vehicle_, "sedan.usda"),
            "SANITY GATES:\n"
            "  [PASS] cd_target: cd=0.3000 ≤ target 0.3500 []\n"
            "  [PASS] lateral_g_target: lateral_g=0.8500 g ≥ target 0.8000 g []\n"
            "\n  2/2 passed — ALL CLEAR\n");
  EXPECT_TRUE(log_.lines().empty());
  ASSERT_EQ(fake_->calls().size(), 2u);
  EXPECT_EQ(fake_->calls()[0].server, "openfoam");  // a null aero_solver means openfoam
  EXPECT_EQ(fake_->calls()[1].server, "chrono");
}

TEST_F(PostSimulationTest, AeroSolverPicksItsRules) {
  const base::Record run = base::Record::parse(
      R"({"cd": 0.0, "aero_kpis": {"cd": 0.3}, "aero_manoeuvre": "cruise", "aero_solver": "xlb"})");
  EXPECT_EQ(post_simulation(run, vehicle_, "sedan.usda"),
            "SANITY GATES:\n  [FAIL] cd_target: cd=0.3000 > target 0.2000 []\n\n  0/1 passed — GATES FAILED\n");
  const base::Record empty_solver = base::Record::parse(
      R"({"cd": 0.3, "aero_kpis": {"cd": 0.3}, "aero_manoeuvre": "cruise", "aero_solver": ""})");
  (void)post_simulation(empty_solver, vehicle_, "sedan.usda");
  EXPECT_EQ(fake_->calls().back().server, "openfoam");
}

TEST_F(PostSimulationTest, WarningsAndNothingToJudge) {
  const std::string empty_report = "SANITY GATES:\n  (no gates evaluated)\n\n  0/0 — INCONCLUSIVE\n";
  // Neither domain: no evaluation, no log. A null cd and a negative lateral_g count as absent.
  EXPECT_EQ(post_simulation(base::Record::object(), vehicle_, "x.usda"), empty_report);
  EXPECT_EQ(post_simulation({{"cd", nullptr}, {"lateral_g", -0.5}}, vehicle_, "x.usda"), empty_report);
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_EQ(fake_->tool_calls(), 0);

  // Aero results without enrichment: one warning; dynamics still judged.
  EXPECT_EQ(post_simulation(base::Record::parse(R"({"cd": 0.3, "aero_kpis": {}, "aero_manoeuvre": "cruise",
                                                   "lateral_g": 0.9, "manoeuvre": "step", "kpis": {"lateral_g": 0.9}})"),
                            vehicle_, "x.usda"),
            "SANITY GATES:\n  [PASS] lateral_g_target: lateral_g=0.9000 g ≥ target 0.8000 g []\n\n"
            "  1/1 passed — ALL CLEAR\n");
  EXPECT_THAT(log_.lines(), ElementsAre(kAeroWarning));

  // Dynamics whose rules lack the manoeuvre: the dynamics warning, an inconclusive report.
  EXPECT_EQ(post_simulation({{"cd", 0.3}, {"lateral_g", 0.9}, {"manoeuvre", "slalom"}, {"kpis", {{"x", 1}}}},
                            vehicle_, "x.usda"),
            empty_report);
  EXPECT_THAT(log_.lines(), ElementsAre(kAeroWarning, kAeroWarning, kDynamicsWarning));
}

TEST_F(PostSimulationTest, ErrorsEndTheStep) {
  EXPECT_THAT([&] { (void)post_simulation({{"cd", 0.3}, {"lateral_g", nullptr}}, vehicle_, "x.usda"); },
              ThrowsMessage<base::TypeError>(StrEq("'>' not supported between instances of 'NoneType' and 'int'")));
  EXPECT_THAT([&] { (void)post_simulation({{"lateral_g", "0.9"}}, vehicle_, "x.usda"); },
              ThrowsMessage<base::TypeError>(StrEq("'>' not supported between instances of 'str' and 'int'")));
  EXPECT_EQ(fake_->tool_calls(), 0);  // raised before any gate ran
  EXPECT_THROW((void)post_simulation(base::Record::parse(
                                         R"({"cd": 0.3, "aero_kpis": [1], "aero_manoeuvre": "cruise"})"),
                                     vehicle_, "x.usda"),
               base::TypeError);
  // A solver alias that is no text fails only when the aerodynamic gates would use it.
  EXPECT_THAT([&] { (void)post_simulation(base::Record::parse(
                        R"({"cd": 0.3, "aero_kpis": {"cd": 0.3}, "aero_manoeuvre": "cruise", "aero_solver": 5})"),
                                          vehicle_, "x.usda"); },
              ThrowsMessage<base::TypeError>(StrEq("aero_solver must be a str, not 'int'")));
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_EQ(post_simulation({{"cd", 0.3}, {"aero_solver", 5}}, vehicle_, "x.usda"),
            "SANITY GATES:\n  (no gates evaluated)\n\n  0/0 — INCONCLUSIVE\n");
  EXPECT_THAT(log_.lines(), ElementsAre(kAeroWarning));
  fake_->fail("chrono", platform::FakeMcpTransport::Failure::kConnectRefused, "Connection refused");
  EXPECT_THROW((void)post_simulation({{"lateral_g", 0.9}, {"manoeuvre", "step"}, {"kpis", {{"lateral_g", 1}}}},
                                     vehicle_, "x.usda"),
               base::ConnectionError);
  EXPECT_THAT(log_.lines(), ElementsAre(kAeroWarning));  // the connection error logged nothing more
}

}  // namespace
}  // namespace core::gates
