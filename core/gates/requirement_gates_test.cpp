#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "core/gates/detail/gate_parts.h"
#include "core/gates/gates.h"

namespace core::gates {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

const base::Record kPart = base::Record::parse(R"({
  "mechanical": {"stiffness_N_per_mm": 1250, "mass_kg": 2.5, "welded": true, "grade": "12.5",
                 "holes": [1, 2], "nested": {"x": 1}},
  "": 7
})");

TEST(StaticGate, GoldenMessagesAndSigns) {
  struct Case { base::Record req; GateResult want; };
  const Case cases[] = {
      {{{"id", "R1"}, {"kpiKey", "mechanical.stiffness_N_per_mm"}, {"operator", "gte"}, {"targetValue", 1000}},
       {"R1_static", true, "R1: mechanical.stiffness_N_per_mm=1250.0000 ≥ target 1000.0000 [static gate]", 1250.0,
        1000.0}},
      {{{"id", "R2"}, {"kpiKey", "mechanical.mass_kg"}, {"targetValue", 2.5}},  // operator defaults to lte
       {"R2_static", true, "R2: mechanical.mass_kg=2.5000 ≤ target 2.5000 [static gate]", 2.5, 2.5}},
      {{{"id", "R3"}, {"kpiKey", "mechanical.mass_kg"}, {"operator", "gte"}, {"targetValue", 25}},
       {"R3_static", false, "R3: mechanical.mass_kg=2.5000 < target 25.0000 [static gate]", 2.5, 25.0}},
      {{{"id", "R4"}, {"kpiKey", "mechanical.welded"}, {"operator", "eq"}, {"targetValue", 1}},
       {"R4_static", true, "R4: mechanical.welded=1.0000 == target 1.0000 [static gate]", 1.0, 1.0}},
      // No keys at all: id "unknown", empty key (found at the top level), "lte", 0.0.
      {base::Record::object(), {"unknown_static", false, "unknown: =7.0000 > target 0.0000 [static gate]", 7.0, 0.0}},
      {{{"id", "R5"}, {"kpiKey", "mechanical.mass_kg"}, {"operator", "LTE"}},
       {"R5_static", false, "R5: unsupported operator 'LTE' for static gate"}},
      {{{"id", "R6"}, {"kpiKey", "mechanical.mass_kg"}, {"operator", nullptr}},
       {"R6_static", false, "R6: unsupported operator 'None' for static gate"}},
      // A number id is written by its value text.
      {{{"id", 42}, {"kpiKey", "mechanical.mass_kg"}, {"targetValue", "3"}},
       {"42_static", true, "42: mechanical.mass_kg=2.5000 ≤ target 3.0000 [static gate]", 2.5, 3.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.dump());
    EXPECT_EQ(evaluate_static_gate(c.req, kPart), c.want);
  }
}

TEST(StaticGate, NotFoundPaths) {
  const char* paths[] = {
      "mechanical.grade",       // a text that spells a number is not a number
      "mechanical.holes",       // a list
      "mechanical.nested",      // a whole section
      "mechanical.holes.0",     // runs into a list
      "mechanical.grade.x",     // runs into a text
      "thermal.limit",          // missing section
      "mechanical..mass_kg",    // empty segment
      "mechanical.mass_kg.",    // trailing dot
  };
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    // The target is not looked at when nothing was found.
    const base::Record req = {{"id", "S"}, {"kpiKey", path}, {"targetValue", "not a number"}};
    EXPECT_EQ(evaluate_static_gate(req, kPart),
              (GateResult{"S_static", false, "S: attribute '" + std::string(path) + "' not found in part.yaml"}));
  }
  EXPECT_THAT([] { (void)evaluate_static_gate({{"kpiKey", nullptr}}, kPart); },
              ThrowsMessage<base::TypeError>(StrEq("kpiKey must be a str, not 'NoneType'")));
  EXPECT_TRUE(detail::resolve_nested_attr(kPart, "").is_number());
  EXPECT_TRUE(detail::resolve_nested_attr(base::Record::array(), "").is_null());
}

TEST(RequirementGate, GoldenMessagesConversionsAndNotFound) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const base::Record result = {{"cd", 0.3}, {"grade", " 12.5 "}, {"ok", true}, {"none", nullptr}, {"nan", nan},
                               {"near", 1.000000005}, {"tiny", 1.0000000005}};
  struct Case { base::Record req; GateResult want; };
  const Case cases[] = {
      {{{"id", "Q1"}, {"kpiKey", "cd"}, {"targetValue", 0.32}},
       {"Q1_req", true, "Q1: cd=0.3000 ≤ target 0.3200", 0.3, 0.32}},
      {{{"id", "Q2"}, {"kpiKey", "grade"}, {"operator", "gte"}, {"targetValue", "12.5"}},
       {"Q2_req", true, "Q2: grade=12.5000 ≥ target 12.5000", 12.5, 12.5}},
      {{{"id", "Q3"}, {"kpiKey", "ok"}, {"operator", "eq"}, {"targetValue", 1}},
       {"Q3_req", true, "Q3: ok=1.0000 == target 1.0000", 1.0, 1.0}},
      // Too small a difference to show, but not below 1e-9.
      {{{"id", "Q4"}, {"kpiKey", "near"}, {"operator", "eq"}, {"targetValue", 1.0}},
       {"Q4_req", false, "Q4: near=1.0000 != target 1.0000", 1.000000005, 1.0}},
      {{{"id", "Q4b"}, {"kpiKey", "tiny"}, {"operator", "eq"}, {"targetValue", 1.0}},
       {"Q4b_req", true, "Q4b: tiny=1.0000 == target 1.0000", 1.0000000005, 1.0}},
      {{{"id", "Q5"}, {"kpiKey", "nan"}, {"operator", "eq"}, {"targetValue", 1.0}},
       {"Q5_req", false, "Q5: nan=nan != target 1.0000", nan, 1.0}},
      {{{"id", "Q6"}, {"kpiKey", "none"}}, {"Q6_req", false, "Q6: kpiKey 'none' not found in solver output"}},
      {{{"id", "Q7"}, {"kpiKey", "mechanical.x"}}, {"Q7_req", false, "Q7: kpiKey 'mechanical.x' not found in solver output"}},
      {{{"id", "Q8"}, {"kpiKey", nullptr}}, {"Q8_req", false, "Q8: kpiKey 'None' not found in solver output"}},
      {{{"id", nullptr}, {"kpiKey", "cd"}, {"operator", "lt"}}, {"None_req", false, "None: unsupported operator 'lt'"}},
      {base::Record::object(), {"unknown_req", false, "unknown: kpiKey '' not found in solver output"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.dump());
    const GateResult got = evaluate_requirement_gate(c.req, result);
    EXPECT_EQ(got.name, c.want.name);
    EXPECT_EQ(got.passed, c.want.passed);
    EXPECT_EQ(got.message, c.want.message);
    EXPECT_EQ(got.value.has_value(), c.want.value.has_value());
  }
}

TEST(RequirementGate, UnconvertibleValuesRaiseBeforeTheOperatorIsLookedAt) {
  const base::Record result = {{"text", "fast"}, {"list", {1}}, {"cd", 0.3}};
  EXPECT_THAT([&] { (void)evaluate_requirement_gate({{"kpiKey", "text"}, {"operator", "bad"}}, result); },
              ThrowsMessage<base::ValueError>(StrEq("could not convert string to float: 'fast'")));
  EXPECT_THROW((void)evaluate_requirement_gate({{"kpiKey", "list"}}, result), base::TypeError);
  EXPECT_THROW((void)evaluate_requirement_gate({{"kpiKey", "cd"}, {"targetValue", nullptr}}, result), base::TypeError);
  EXPECT_THROW((void)evaluate_requirement_gate({{"kpiKey", "cd"}, {"targetValue", "x"}}, result), base::ValueError);
  EXPECT_THROW((void)evaluate_static_gate({{"kpiKey", "mechanical.mass_kg"}, {"targetValue", {1}}}, kPart),
               base::TypeError);
  EXPECT_THROW((void)evaluate_requirement_gate({{"kpiKey", "cd"}}, base::Record::array()), base::TypeError);
}

}  // namespace
}  // namespace core::gates
