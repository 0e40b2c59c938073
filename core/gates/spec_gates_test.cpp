#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "core/gates/detail/gate_parts.h"
#include "core/gates/gates.h"
#include "core/metric_rules/metric_rules.h"
#include "platform/fakes/fake_mcp_transport.h"
#include "platform/mcp_transport.h"

namespace core::gates {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// One KPI entry of a rules document: the reducer and window the loader
// requires, plus the fields given.
base::Record kpi(base::Record fields) {
  base::Record k = {{"signal", "x"}, {"reducer", "peak_absolute"}, {"window", nullptr}};
  for (const auto& [key, value] : fields.items()) k[key] = value;
  return k;
}

base::Record rules(base::Record kpis) {
  base::Record doc = base::Record::object();
  doc["manoeuvres"]["step"]["kpis"] = std::move(kpis);
  return doc;
}

base::Record run(base::Record kpis, base::Record manoeuvre = "step") {
  base::Record r = base::Record::object();
  r["manoeuvre"] = std::move(manoeuvre);
  r["kpis"] = std::move(kpis);
  return r;
}

class SpecGatesTest : public ::testing::Test {
 protected:
  void serve(base::Record kpis) { fake_->serve("chrono", "get_metric_rules", rules(std::move(kpis))); }

  std::shared_ptr<platform::FakeMcpTransport> fake_ = std::make_shared<platform::FakeMcpTransport>();
  platform::ScopedService<platform::McpTransport> use_{platform::mcp_transport(), fake_};
  base::Record vehicle_ = {{"target_lateral_g", 0.8}, {"target_cm", -0.05}, {"target_cd", 0.0},
                           {"target_cl", nullptr}};
};

TEST_F(SpecGatesTest, GoldenMessagesOfEveryComparison) {
  base::Record kpis = base::Record::object();
  kpis["lateral_g"] = kpi({{"gate", {{"operator", "leq"}}}, {"target_value", 0.9}, {"units", "g"}, {"reference", "R1"}});
  kpis["roll_angle_deg"] = kpi({{"gate", {{"operator", "within_tolerance"}, {"tolerance", 0.5}}},
                                {"target_value", 3.0}, {"units", " deg "}});
  kpis["stable"] = kpi({{"gate", base::Record::object()}, {"target_value", true}, {"kpi_kind", "boolean"},
                        {"reference", "R2"}});
  kpis["speed"] = kpi({{"gate", {{"operator", "geq"}}}, {"target_value", 1}, {"units", "  "}});
  serve(kpis);
  const std::vector<GateResult> gates =
      run_spec_gates(run({{"lateral_g", 0.81234}, {"roll_angle_deg", 2.63}, {"stable", 0.0}, {"speed", 0}}), vehicle_);
  const std::vector<GateResult> want = {
      {"lateral_g_target", true, "lateral_g=0.8123 g ≤ target 0.9000 g [R1]", 0.81234, 0.9},
      {"roll_angle_deg_target", true,
       "|roll_angle_deg - target| = 0.3700 deg ≤ tol 0.5 deg (value=2.6300, target=3.0000) []", 2.63, 3.0},
      {"stable_target", false, "[R2] stable: false != required true", 0.0, 1.0},
      {"speed_target", false, "speed=0.0000 < target 1.0000 []", 0.0, 1.0},
  };
  EXPECT_EQ(gates, want);
  EXPECT_EQ(fake_->tool_calls(), 1);
}

TEST_F(SpecGatesTest, NoRulesFetchedWithoutAManoeuvreOrKpis) {
  serve(base::Record::object());
  const base::Record kpis = {{"lateral_g", 0.5}};
  const base::Record records[] = {
      base::Record::object(),
      {{"kpis", kpis}},
      run(kpis, ""),
      run(kpis, nullptr),
      run(base::Record::object()),
      run(nullptr),
      {{"manoeuvre", "step"}},
  };
  for (const base::Record& r : records) {
    SCOPED_TRACE(r.dump());
    EXPECT_TRUE(run_spec_gates(r, vehicle_).empty());
  }
  EXPECT_EQ(fake_->tool_calls(), 0);
  // A "kpis" that is neither empty nor a record is a type error, manoeuvre or not.
  EXPECT_THAT([&] { (void)run_spec_gates({{"kpis", {1, 2}}}, vehicle_); },
              ThrowsMessage<base::TypeError>(StrEq("kpis must be a dict, not 'list'")));
}

TEST_F(SpecGatesTest, MissingRulesOrManoeuvreGiveNoGates) {
  const base::Record r = run({{"lateral_g", 0.5}});
  // No transport installed: the rules count as missing.
  {
    platform::ScopedService<platform::McpTransport> none(platform::mcp_transport(), nullptr);
    EXPECT_TRUE(run_spec_gates(r, vehicle_).empty());
  }
  fake_->serve("chrono", "get_metric_rules", base::Record({{"status", "error"}, {"error", "no rules"}}));
  EXPECT_TRUE(run_spec_gates(r, vehicle_).empty());
  serve({{"lateral_g", kpi({{"gate", base::Record::object()}, {"target_value", 1.0}})}});
  EXPECT_TRUE(run_spec_gates(run({{"lateral_g", 0.5}}, "cruise"), vehicle_).empty());
  EXPECT_TRUE(run_spec_gates(run({{"lateral_g", 0.5}}, 7), vehicle_).empty());
  // The solver option picks whose rules apply.
  fake_->serve("openfoam", "get_metric_rules", base::Record::object());
  EXPECT_TRUE(run_spec_gates(r, vehicle_, {.solver = "openfoam"}).empty());
  EXPECT_EQ(run_spec_gates(r, vehicle_).size(), 1u);
  // Other failures of the fetch pass unchanged.
  fake_->fail("chrono", platform::FakeMcpTransport::Failure::kConnectRefused, "Connection refused");
  EXPECT_THROW((void)run_spec_gates(r, vehicle_), base::ConnectionError);
}

TEST_F(SpecGatesTest, TargetsFromTheRuleOrTheVehicleRecord) {
  base::Record kpis = base::Record::object();
  kpis["report_only"] = kpi({{"target_value", 1.0}});                           // no gate: not gated
  kpis["lateral_g"] = kpi({{"gate", base::Record::object()}, {"target_attr", "targetLateralG"}});
  kpis["cm"] = kpi({{"gate", {{"operator", "geq"}}}, {"target_attr", "targetCmPitch"}});  // found as target_cm
  kpis["cd"] = kpi({{"gate", base::Record::object()}, {"target_attr", "targetCd"}});       // 0.0: no gate
  kpis["cl"] = kpi({{"gate", base::Record::object()}, {"target_attr", "targetCl"}});       // null: no gate
  kpis["yaw"] = kpi({{"gate", base::Record::object()}, {"target_attr", "targetYawRateDps"}});  // missing key
  kpis["absent"] = kpi({{"gate", base::Record::object()}, {"target_attr", "targetYawRateDps"}});
  kpis["zero_rule"] = kpi({{"gate", base::Record::object()}, {"target_value", 0}});
  kpis["false_rule"] = kpi({{"gate", base::Record::object()}, {"target_value", false}, {"kpi_kind", "boolean"}});
  serve(kpis);
  const base::Record computed = {{"report_only", 5.0}, {"lateral_g", 0.8}, {"cm", -0.04}, {"cd", 0.3},
                                 {"cl", 0.1},          {"yaw", 20.0},      {"zero_rule", 0.0}, {"false_rule", 0.0}};
  const std::vector<GateResult> gates = run_spec_gates(run(computed), vehicle_);
  const std::vector<GateResult> want = {
      {"lateral_g_target", true, "lateral_g=0.8000 ≤ target 0.8000 []", 0.8, 0.8},
      {"cm_target", true, "cm=-0.0400 ≥ target -0.0500 []", -0.04, -0.05},
      // A missing value fails before its (unset) target is looked at.
      {"absent_target", false, "absent not in computed KPIs (expected from solver_runner time_series)"},
      {"zero_rule_target", true, "zero_rule=0.0000 ≤ target 0.0000 []", 0.0, 0.0},
      {"false_rule_target", true, "[] false_rule: false == required false", 0.0, 0.0},
  };
  EXPECT_EQ(gates, want);
}

TEST_F(SpecGatesTest, OperatorEdges) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  base::Record kpis = base::Record::object();
  kpis["a"] = kpi({{"gate", {{"operator", "within_tolerance"}}}, {"target_value", 3.0}});
  kpis["b"] = kpi({{"gate", {{"operator", "lt"}}}, {"target_value", 3.0}});
  kpis["c"] = kpi({{"gate", {{"operator", nullptr}}}, {"target_value", 3.0}});
  kpis["d"] = kpi({{"gate", {{"operator", "LEQ"}}}, {"target_value", 3.0}});
  kpis["e"] = kpi({{"gate", {{"operator", "within_tolerance"}, {"tolerance", 1}}}, {"target_value", 3.0}});
  kpis["f"] = kpi({{"gate", {{"operator", "geq"}}}, {"target_value", 3.0}});
  kpis["g"] = kpi({{"gate", {{"operator", "within_tolerance"}, {"tolerance", 1e-05}}}, {"target_value", 3.0}});
  kpis["h"] = kpi({{"gate", {{"operator", "geq"}, {"tolerance", 9}}}, {"target_value", true}, {"kpi_kind", "boolean"}});
  serve(kpis);
  const base::Record computed = {{"a", 2.0}, {"b", 2.0}, {"c", 2.0}, {"d", 2.0},
                                 {"e", 2.0}, {"f", nan}, {"g", nan}, {"h", nan}};
  const std::vector<GateResult> gates = run_spec_gates(run(computed), vehicle_);
  ASSERT_EQ(gates.size(), 8u);
  EXPECT_EQ(gates[0], (GateResult{"a_target", false,
                                  "a: gate has operator='within_tolerance' but no 'tolerance' declared in spec", 2.0, 3.0}));
  EXPECT_EQ(gates[1], (GateResult{"b_target", false, "b: unknown gate operator 'lt'"}));
  EXPECT_EQ(gates[2], (GateResult{"c_target", false, "c: unknown gate operator None"}));
  EXPECT_EQ(gates[3].message, "d: unknown gate operator 'LEQ'");
  // Equal to the tolerance passes; an integer tolerance keeps its digits.
  EXPECT_EQ(gates[4].message, "|e - target| = 1.0000 ≤ tol 1 (value=2.0000, target=3.0000) []");
  EXPECT_TRUE(gates[4].passed);
  EXPECT_EQ(gates[5].message, "f=nan < target 3.0000 []");
  EXPECT_FALSE(gates[5].passed);
  EXPECT_EQ(gates[6].message, "|g - target| = nan > tol 1e-05 (value=nan, target=3.0000) []");
  EXPECT_FALSE(gates[6].passed);
  // A boolean rule ignores operator and tolerance; NaN is true.
  EXPECT_EQ(gates[7], (GateResult{"h_target", true, "[] h: true == required true", 1.0, 1.0}));
}

TEST_F(SpecGatesTest, NonNumericValueOrTargetEndsTheCall) {
  serve({{"lateral_g", kpi({{"gate", base::Record::object()}, {"target_attr", "targetLateralG"}})}});
  EXPECT_THAT([&] { (void)run_spec_gates(run({{"lateral_g", "0.5"}}), vehicle_); },
              ThrowsMessage<base::TypeError>(StrEq("value of KPI 'lateral_g' must be a number, not 'str'")));
  EXPECT_THAT([&] { (void)run_spec_gates(run({{"lateral_g", 0.5}}), {{"target_lateral_g", "high"}}); },
              ThrowsMessage<base::TypeError>(StrEq("target of KPI 'lateral_g' must be a number, not 'str'")));
  serve({{"k", kpi({{"gate", {{"operator", "within_tolerance"}, {"tolerance", "wide"}}}, {"target_value", 1}})}});
  EXPECT_THAT([&] { (void)run_spec_gates(run({{"k", 0.5}}), vehicle_); },
              ThrowsMessage<base::ValueError>(StrEq("could not convert string to float: 'wide'")));
}

TEST(SpecGateParts, TargetAttributeToVehicleKey) {
  struct Case { const char* attr; const char* key; };
  const Case cases[] = {
      {"targetYawRateDps", "target_yaw_rate_dps"}, {"targetLateralG", "target_lateral_g"},
      {"targetRollAngleDeg", "target_roll_angle_deg"}, {"targetCd", "target_cd"},
      {"targetCL", "target_cl"},  // a run of capitals stays one word
      {"", ""}, {"Target", "target"}, {"already_snake", "already_snake"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attr);
    EXPECT_EQ(detail::vehicle_spec_key_for_target(c.attr), c.key);
  }
  EXPECT_EQ(detail::vehicle_spec_key_for_target("targetCmPitch"), "target_cm_pitch");
  EXPECT_EQ(detail::vehicle_spec_key("targetCmPitch"), "target_cm");
  EXPECT_EQ(detail::vehicle_spec_key("targetCd"), "target_cd");
}

TEST(GateResultRecord, AbsentValuesAreNull) {
  const base::Record r = GateResult{"a_target", false, "m"};
  EXPECT_EQ(r.dump(), R"({"name":"a_target","passed":false,"message":"m","value":null,"threshold":null})");
  const base::Record full = GateResult{"b", true, "", 1.5, 2.0};
  EXPECT_EQ(full.dump(), R"({"name":"b","passed":true,"message":"","value":1.5,"threshold":2.0})");
}

}  // namespace
}  // namespace core::gates
