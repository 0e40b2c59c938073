#include <cmath>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "core/metric_rules/metric_rules.h"

namespace core::metric_rules {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

KpiDefinition kpi(std::string name, std::optional<std::string> signal, std::string reducer,
                  std::optional<TimeWindow> window = std::nullopt, base::Record args = base::Record::object()) {
  return KpiDefinition{.name = std::move(name), .signal = std::move(signal), .reducer = std::move(reducer),
                       .window = window, .units = "g", .reference = "", .description = "",
                       .reducer_args = std::move(args)};
}

const base::Record kSeries = base::Record::parse(R"({
  "time": [-0.5, 0.0, 0.5, 1.0],
  "lateral_g": [9.0, 0.2, -0.4, 0.3],
  "yaw_rate_dps": [0, 1, 2, 3],
  "wheels": {"fl": [1, 2, 3, 4]}
})");

const base::Record kResult = base::Record::parse(R"({
  "status": "success", "lateral_g": 0.8, "passed": true, "label": " 1.5 ", "missing": null,
  "time_series": {"time": []}, "assumptions": {"a": 1}, "manoeuvre": "steady_state"
})");

TEST(ComputeKpi, ReducesTheSignalInsideTheWindow) {
  // Without a window the run is read from t = 0: the sample at -0.5 s is left out.
  EXPECT_EQ(compute_kpi(kpi("lat", "lateral_g", "peak_absolute"), kSeries), 0.4);
  EXPECT_EQ(compute_kpi(kpi("lat", "lateral_g", "peak_absolute", TimeWindow{-1.0, 0.0}), kSeries), 9.0);
  EXPECT_EQ(compute_kpi(kpi("yaw", "yaw_rate_dps", "gradient_at_event", std::nullopt, {{"event_time", 0.75}}), kSeries),
            2.0);
  // An argument the reducer does not own changes nothing.
  EXPECT_EQ(compute_kpi(kpi("lat", "lateral_g", "peak_absolute", std::nullopt, {{"percent", 0.5}}), kSeries), 0.4);
  // A window holding no sample gives the reducer's empty-window value.
  EXPECT_EQ(compute_kpi(kpi("lat", "lateral_g", "mean", TimeWindow{5.0, 6.0}), kSeries), 0.0);
  EXPECT_TRUE(std::isnan(compute_kpi(kpi("t90", "lateral_g", "time_to_percent_of_steady", TimeWindow{5.0, 6.0}), kSeries)));
}

TEST(ComputeKpi, ValueKpisReadTheResultRecord) {
  const base::Record empty = base::Record::object();
  EXPECT_EQ(compute_kpi(kpi("lat", "lateral_g", "value"), empty, &kResult), 0.8);
  EXPECT_EQ(compute_kpi(kpi("ok", "passed", "value"), empty, &kResult), 1.0);
  EXPECT_EQ(compute_kpi(kpi("label", "label", "value"), empty, &kResult), 1.5);
  EXPECT_THROW((void)compute_kpi(kpi("st", "status", "value"), empty, &kResult), base::ValueError);
  EXPECT_THROW((void)compute_kpi(kpi("ts", "time_series", "value"), empty, &kResult), base::TypeError);
}

TEST(ComputeKpi, KeyErrorsInTheirOrder) {
  const base::Record empty = base::Record::object();
  const base::Record no_time = base::Record::parse(R"({"lateral_g": [1], "wheels": {}})");
  struct Case {
    KpiDefinition kpi;
    const base::Record* series;
    const base::Record* result;
    std::string message;
  };
  const Case cases[] = {
      {kpi("lat", "lateral_g", "value"), &kSeries, nullptr,
       "KPI 'lat' uses 'value' reducer but no sim_result was provided to compute_kpi()"},
      {kpi("lat", "g_lat", "value"), &empty, &empty,
       "KPI 'lat' needs signal 'g_lat' as a top-level key in sim_result (available: [])"},
      // A null entry fails like a missing one; record entries are not offered; stored order.
      {kpi("m", "missing", "value"), &empty, &kResult,
       "KPI 'm' needs signal 'missing' as a top-level key in sim_result (available: ['status', 'lateral_g', "
       "'passed', 'label', 'missing', 'manoeuvre'])"},
      {kpi("n", std::nullopt, "value"), &empty, &empty,
       "KPI 'n' needs signal None as a top-level key in sim_result (available: [])"},
      // The reducer is checked before the series.
      {kpi("lat", "lateral_g", "peak"), &empty, nullptr,
       "Unknown reducer 'peak' for KPI 'lat'. Available: ['gradient_at_event', 'mean', 'peak_absolute', "
       "'peak_negative', 'peak_positive', 'peak_to_peak', 'rms', 'steady_state', 'time_to_percent_of_steady', "
       "'value']"},
      {kpi("lat", "lateral_g", "Mean"), &kSeries, nullptr,
       "Unknown reducer 'Mean' for KPI 'lat'. Available: ['gradient_at_event', 'mean', 'peak_absolute', "
       "'peak_negative', 'peak_positive', 'peak_to_peak', 'rms', 'steady_state', 'time_to_percent_of_steady', "
       "'value']"},
      {kpi("lat", "nothing", "mean"), &no_time, nullptr, "time_series must contain a 'time' key"},
      {kpi("roll", "roll_angle_deg", "mean"), &kSeries, nullptr,
       "KPI 'roll' needs signal 'roll_angle_deg', not in time_series (available: ['lateral_g', 'wheels', "
       "'yaw_rate_dps'])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_THAT([&] { (void)compute_kpi(c.kpi, *c.series, c.result); },
                ThrowsMessage<base::KeyError>(StrEq(c.message)));
  }
}

TEST(ComputeKpi, WrongKindsAreTypeErrors) {
  const base::Record list = base::Record::array();
  EXPECT_THROW((void)compute_kpi(kpi("lat", "lateral_g", "mean"), list), base::TypeError);
  EXPECT_THROW((void)compute_kpi(kpi("lat", "lateral_g", "value"), kSeries, &list), base::TypeError);
  EXPECT_THROW((void)compute_kpi(kpi("w", "wheels", "mean"), kSeries), base::TypeError);  // not a list
  KpiDefinition bad_args = kpi("lat", "lateral_g", "mean");
  bad_args.reducer_args = nullptr;
  EXPECT_THROW((void)compute_kpi(bad_args, kSeries), base::TypeError);
}

TEST(ComputeKpi, ReducerArgsNamingAPositionalParameterAreTypeErrors) {
  // The window goes in by position; an argument of the same name is a second value for it.
  struct Case { std::string reducer; base::Record args; std::string message; };
  const Case cases[] = {
      {"peak_absolute", {{"s", 1}}, "_reduce_peak_absolute() got multiple values for argument 's'"},
      {"mean", {{"percent", 0.5}, {"_t", 0}, {"s", 1}}, "_reduce_mean() got multiple values for argument '_t'"},
      {"steady_state", {{"t", 0}}, "_reduce_steady_state() got multiple values for argument 't'"},
      {"gradient_at_event", {{"event_time", 1.0}, {"s", 0}},
       "_reduce_gradient_at_event() got multiple values for argument 's'"},
      {"time_to_percent_of_steady", {{"t", 0}}, "_reduce_time_to_percent_of_steady() got multiple values for argument 't'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_THAT([&] { (void)compute_kpi(kpi("k", "lateral_g", c.reducer, std::nullopt, c.args), kSeries); },
                ThrowsMessage<base::TypeError>(StrEq(c.message)));
  }
  // The other spelling is just another ignored argument.
  EXPECT_EQ(compute_kpi(kpi("lat", "lateral_g", "peak_absolute", std::nullopt, {{"t", 0}, {"_s", 0}}), kSeries), 0.4);
}

SolverMetricRules rules() {
  SolverMetricRules r{.solver = "chrono", .version = 1};
  r.manoeuvres["steady_state"] = ManoeuvreSpec{.name = "steady_state", .reference = "", .description = ""};
  ManoeuvreSpec& step = r.manoeuvres["step_steer"] = ManoeuvreSpec{.name = "step_steer", .reference = "", .description = ""};
  step.kpis["yaw_peak"] = kpi("yaw_peak", "yaw_rate_dps", "peak_positive");
  step.kpis["lat_mean"] = kpi("lat_mean", "lateral_g", "mean", TimeWindow{0.0, 0.5});
  step.kpis["roll"] = kpi("roll", "roll_angle_deg", "mean");
  step.kpis["later"] = kpi("later", "lateral_g", "Nope");
  return r;
}

TEST(ComputeManoeuvreKpis, ComputesInRuleOrderAndStopsAtTheFirstFailure) {
  SolverMetricRules r = rules();
  EXPECT_EQ(compute_manoeuvre_kpis(r, "steady_state", kSeries), base::Record::object());
  // The failing third KPI ends the computation with its own error.
  EXPECT_THAT([&] { (void)compute_manoeuvre_kpis(r, "step_steer", kSeries); },
              ThrowsMessage<base::KeyError>(StrEq(
                  "KPI 'roll' needs signal 'roll_angle_deg', not in time_series (available: ['lateral_g', 'wheels', "
                  "'yaw_rate_dps'])")));
  r.manoeuvres["step_steer"].kpis.erase("roll");
  r.manoeuvres["step_steer"].kpis.erase("later");
  const base::Record values = compute_manoeuvre_kpis(r, "step_steer", kSeries);
  EXPECT_EQ(values.dump(), R"({"yaw_peak":3.0,"lat_mean":-0.1})");
  EXPECT_THAT([&] { (void)compute_manoeuvre_kpis(r, "fishhook", kSeries); },
              ThrowsMessage<base::KeyError>(
                  StrEq("Manoeuvre 'fishhook' not in chrono spec. Available: ['steady_state', 'step_steer']")));
}

}  // namespace
}  // namespace core::metric_rules
