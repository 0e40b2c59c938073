#include <gtest/gtest.h>

#include "core/metric_rules/metric_rules.h"

namespace core::metric_rules {
namespace {

KpiDefinition kpi() {
  return KpiDefinition{.name = "k", .signal = "s", .reducer = "mean", .window = std::nullopt,
                       .units = "", .reference = "", .description = ""};
}

TEST(KpiDefinition, IsGatedNeedsATargetAndAGateAndCountsPresenceOnly) {
  struct Case {
    std::optional<std::string> target_attr;
    std::optional<TargetValue> target_value;
    std::optional<base::Record> gate;
    bool gated;
    const char* why;
  };
  const Case cases[] = {
      {"targetYawRateDps", std::nullopt, base::Record{{"operator", "leq"}}, true, "target attribute and gate"},
      {std::nullopt, TargetValue{false}, base::Record{{"operator", "geq"}}, true, "a false target counts"},
      {std::nullopt, TargetValue{false}, std::nullopt, false, "no gate: report-only"},
      {std::nullopt, TargetValue{0.0}, base::Record::object(), true, "an empty gate record counts"},
      {"", std::nullopt, base::Record::object(), true, "an empty target attribute counts"},
      {std::nullopt, std::nullopt, base::Record{{"operator", "leq"}}, false, "gate without any target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    KpiDefinition k = kpi();
    k.target_attr = c.target_attr;
    k.target_value = c.target_value;
    k.gate = c.gate;
    EXPECT_EQ(k.is_gated(), c.gated);
  }
}

TEST(KpiDefinition, DefaultsAreFreshPerRecord) {
  KpiDefinition a = kpi();
  KpiDefinition b = kpi();
  a.reducer_args["percent"] = 0.5;
  EXPECT_TRUE(b.reducer_args.is_object());
  EXPECT_TRUE(b.reducer_args.empty());
  EXPECT_EQ(b.kpi_kind, "numeric");
  EXPECT_FALSE(b.gate.has_value());
  EXPECT_NE(a, b);
}

TEST(SolverMetricRules, DefaultsToPerformanceWithoutManoeuvres) {
  SolverMetricRules rules{.solver = "chrono", .version = 2};
  EXPECT_EQ(rules.kind, "performance");
  EXPECT_TRUE(rules.manoeuvres.empty());
  EXPECT_EQ(rules, (SolverMetricRules{.solver = "chrono", .version = 2}));
}

}  // namespace
}  // namespace core::metric_rules
