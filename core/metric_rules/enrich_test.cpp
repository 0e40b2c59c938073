#include <cmath>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "core/metric_rules/metric_rules.h"
#include "platform/fakes/fake_mcp_transport.h"
#include "platform/mcp_transport.h"

namespace core::metric_rules {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;
using Failure = platform::FakeMcpTransport::Failure;

constexpr const char* kRules = R"({
  "solver": "chrono", "version": 1,
  "manoeuvres": {
    "steady_state": {"kpis": {
      "lat_peak": {"signal": "lateral_g", "reducer": "peak_absolute", "window": null},
      "yaw_mean": {"signal": "yaw_rate_dps", "reducer": "steady_state", "window": [0, 10]}
    }},
    "scalars": {"kpis": {
      "lat": {"signal": "lateral_g", "reducer": "value", "window": null},
      "count": {"signal": "count", "reducer": "value", "window": null}
    }},
    "empty": {},
    "response": {"kpis": {
      "t90": {"signal": "yaw_rate_dps", "reducer": "time_to_percent_of_steady", "window": null,
              "reducer_args": {"percent": 2.0}}
    }},
    "two_step": {"kpis": {
      "first": {"signal": "lateral_g", "reducer": "mean", "window": null},
      "second": {"signal": "roll_angle_deg", "reducer": "mean", "window": null}
    }},
    "bad_arg": {"kpis": {
      "grad": {"signal": "lateral_g", "reducer": "gradient_at_event", "window": null,
               "reducer_args": {"event_time": "soon"}}
    }},
    "clash": {"kpis": {
      "peak": {"signal": "lateral_g", "reducer": "peak_absolute", "window": null, "reducer_args": {"s": [1]}}
    }}
  }
})";

class EnrichTest : public ::testing::Test {
 protected:
  EnrichTest() { fake_->serve("chrono", "get_metric_rules", base::Record::parse(kRules)); }

  static base::Record result(const std::string& extra = "") {
    return base::Record::parse(R"({"status": "success", "lateral_g": 0.5, "count": 3)" + extra +
                               R"(, "time_series": {"time": [0, 1, 2, 3], "lateral_g": [0.1, -2.67455, 0.2, 0.3],
                                   "yaw_rate_dps": [0.00025, 0.00025, 0.00025, 0.00025]}})");
  }

  std::shared_ptr<platform::FakeMcpTransport> fake_ = std::make_shared<platform::FakeMcpTransport>();
  platform::ScopedService<platform::McpTransport> use_{platform::mcp_transport(), fake_};
};

TEST_F(EnrichTest, AddsRoundedKpisInPlaceAndDefaultsToSteadyState) {
  base::Record r = result();
  const base::Record before = r;
  base::Record& returned = enrich_result_with_spec_kpis(r, "chrono");
  EXPECT_EQ(&returned, &r);
  EXPECT_FALSE(r.contains("manoeuvre"));  // the default is not written back
  ASSERT_TRUE(r.contains("kpis"));
  EXPECT_EQ(r["kpis"].dump(), R"({"lat_peak":2.6745,"yaw_mean":0.0003})");
  base::Record rest = r;
  rest.erase("kpis");
  EXPECT_EQ(rest, before);  // nothing else changed
  EXPECT_EQ(fake_->tool_calls(), 1);
  (void)enrich_result_with_spec_kpis(r, "chrono");
  EXPECT_EQ(fake_->tool_calls(), 2);  // rules are fetched afresh
}

TEST_F(EnrichTest, ValueKpisNeedNoSeriesAndIntegersBecomeDoubles) {
  base::Record r = base::Record::parse(R"({"manoeuvre": "scalars", "lateral_g": 0.03125, "count": 3})");
  enrich_result_with_spec_kpis(r, "chrono");
  EXPECT_EQ(r["kpis"].dump(), R"({"lat":0.0312,"count":3.0})");
  EXPECT_TRUE(r["kpis"]["count"].is_number_float());

  base::Record none = base::Record::parse(R"({"manoeuvre": "empty"})");
  enrich_result_with_spec_kpis(none, "chrono");
  EXPECT_EQ(none["kpis"], base::Record::object());
}

TEST_F(EnrichTest, NeverReachedThresholdIsStoredAsNaN) {
  base::Record r = result(R"(, "manoeuvre": "response")");
  enrich_result_with_spec_kpis(r, "chrono");
  EXPECT_TRUE(std::isnan(r["kpis"]["t90"].get<double>()));
}

TEST_F(EnrichTest, EveryKpisErrorText) {
  struct Case {
    std::string record;
    std::string error;
  };
  const Case cases[] = {
      {R"({"manoeuvre": "cruise", "time_series": {}})", "manoeuvre 'cruise' not in chrono spec"},
      {R"({"manoeuvre": "Steady_State ", "time_series": {}})", "manoeuvre 'Steady_State ' not in chrono spec"},
      {R"({"manoeuvre": 7})", "manoeuvre 7 not in chrono spec"},
      {R"({"manoeuvre": "two_step"})", "result missing 'time_series'; cannot apply spec"},
      {R"({"manoeuvre": "two_step", "time_series": [1, 2]})", "result missing 'time_series'; cannot apply spec"},
      {R"({"manoeuvre": "two_step", "time_series": {}})",
       R"(spec compute failed: "time_series must contain a 'time' key")"},
      {R"({"manoeuvre": "two_step", "time_series": {"time": [0], "lateral_g": [1], "wheels": {}}})",
       R"x(spec compute failed: "KPI 'second' needs signal 'roll_angle_deg', not in time_series (available: ['lateral_g', 'wheels'])")x"},
      {R"({"manoeuvre": "scalars", "lateral_g": 1})",
       R"x(spec compute failed: "KPI 'count' needs signal 'count' as a top-level key in sim_result (available: ['manoeuvre', 'lateral_g'])")x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    base::Record r = base::Record::parse(c.record);
    base::Record want = r;
    want["kpis_error"] = c.error;
    enrich_result_with_spec_kpis(r, "chrono");
    EXPECT_EQ(r, want);  // one key written, no partial kpis
  }
}

TEST_F(EnrichTest, MissingManoeuvreWithoutSteadyStateRules) {
  fake_->serve("dyn", "get_metric_rules", base::Record::parse(R"({"manoeuvres": {"lap": {}}})"));
  for (const char* record : {R"({})", R"({"manoeuvre": null})", R"({"manoeuvre": ""})"}) {
    SCOPED_TRACE(record);
    base::Record r = base::Record::parse(record);
    enrich_result_with_spec_kpis(r, "dyn");
    EXPECT_EQ(r["kpis_error"], "result missing 'manoeuvre'; cannot apply spec");
  }
}

TEST_F(EnrichTest, EarlierEnrichmentKeysAreKept) {
  base::Record r = base::Record::parse(R"({"manoeuvre": "cruise", "kpis": {"old": 1.0}})");
  enrich_result_with_spec_kpis(r, "chrono");
  EXPECT_EQ(r.dump(), R"({"manoeuvre":"cruise","kpis":{"old":1.0},"kpis_error":"manoeuvre 'cruise' not in chrono spec"})");
}

TEST_F(EnrichTest, NoRulesLeaveTheRecordAloneAndOtherErrorsPass) {
  const base::Record original = result();
  base::Record r = original;
  fake_->serve("chrono", "get_metric_rules", base::Record({{"status", "error"}, {"error", "no rules"}}));
  enrich_result_with_spec_kpis(r, "chrono");
  EXPECT_EQ(r, original);
  fake_->fail("chrono", Failure::kCallFails, "tool crashed");
  enrich_result_with_spec_kpis(r, "chrono");
  EXPECT_EQ(r, original);

  fake_->fail("chrono", Failure::kConnectRefused, "Connection refused");
  EXPECT_THROW(enrich_result_with_spec_kpis(r, "chrono"), base::ConnectionError);
  EXPECT_EQ(r, original);

  fake_->fail("chrono", Failure::kNone);
  fake_->serve("chrono", "get_metric_rules", base::Record::parse(R"({"manoeuvres": {"m": {"kpis": {"k": {}}}}})"));
  EXPECT_THROW(enrich_result_with_spec_kpis(r, "chrono"), base::KeyError);  // malformed rules pass
  EXPECT_EQ(r, original);

  fake_->serve("chrono", "get_metric_rules", base::Record::parse(kRules));
  base::Record bad = result(R"(, "manoeuvre": "bad_arg")");
  const base::Record bad_before = bad;
  EXPECT_THROW(enrich_result_with_spec_kpis(bad, "chrono"), base::TypeError);  // not a key error: passes
  EXPECT_EQ(bad, bad_before);
  base::Record clash = result(R"(, "manoeuvre": "clash")");
  const base::Record clash_before = clash;
  EXPECT_THAT([&] { enrich_result_with_spec_kpis(clash, "chrono"); },
              ThrowsMessage<base::TypeError>(StrEq("_reduce_peak_absolute() got multiple values for argument 's'")));
  EXPECT_EQ(clash, clash_before);

  base::Record list = base::Record::array();
  EXPECT_THAT([&] { enrich_result_with_spec_kpis(list, "chrono"); },
              ThrowsMessage<base::TypeError>(StrEq("result must be a record, not 'list'")));
}

}  // namespace
}  // namespace core::metric_rules
