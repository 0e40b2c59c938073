#include "core/metric_rules/detail/reducers.h"

#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"

namespace core::metric_rules::detail {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

double reduce(std::string_view name, const std::vector<double>& t, const std::vector<double>& s,
              const base::Record& args = base::Record::object()) {
  const ReducerEntry* entry = find_reducer(name);
  if (entry == nullptr) throw std::logic_error("no reducer " + std::string(name));
  return entry->fn(t, s, args);
}

// Same double, NaN matching NaN and the sign of zero counted.
void expect_same(double got, double want) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << got;
  } else {
    EXPECT_EQ(got, want);
    EXPECT_EQ(std::signbit(got), std::signbit(want)) << got;
  }
}

TEST(Reducers, RegistryHoldsEveryNameInRegistrationOrder) {
  std::vector<std::string_view> names;
  for (const ReducerEntry& entry : reducers()) names.push_back(entry.name);
  EXPECT_THAT(names, ElementsAre("peak_absolute", "peak_positive", "peak_negative", "mean", "rms", "peak_to_peak",
                                 "steady_state", "gradient_at_event", "time_to_percent_of_steady", "value"));
  EXPECT_EQ(find_reducer("Mean"), nullptr);  // names are case-sensitive
}

TEST(Reducers, EveryReducerOnEmptySingleAndTypicalWindows) {
  const std::vector<double> t{0.0, 0.5, 1.0, 1.5, 2.0};
  const std::vector<double> s{0.0, -3.0, 2.0, 4.0, 5.0};
  struct Case {
    std::string_view name;
    double empty;
    double single;  // one sample -2.5 at t = 0.5
    double typical;
  };
  const Case cases[] = {
      {"peak_absolute", 0.0, 2.5, 5.0},
      {"peak_positive", 0.0, -2.5, 5.0},
      {"peak_negative", 0.0, -2.5, -3.0},
      {"mean", 0.0, -2.5, 1.6},
      {"rms", 0.0, 2.5, std::sqrt(10.8)},
      {"peak_to_peak", 0.0, 0.0, 8.0},
      {"steady_state", 0.0, -2.5, 4.5},              // mean of the last two of five
      {"gradient_at_event", 0.0, 0.0, -6.0},         // event 0.0 lies in [0, 0.5]
      {"time_to_percent_of_steady", kNaN, 0.0, 2.0},  // |5| first reaches 4.5 at t = 2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same(reduce(c.name, {}, {}), c.empty);
    expect_same(reduce(c.name, {0.5}, {-2.5}), c.single);
    expect_same(reduce(c.name, t, s), c.typical);
  }
  for (const auto& [tt, ss] : {std::pair{std::vector<double>{}, std::vector<double>{}}, std::pair{t, s}}) {
    EXPECT_THAT([&] { (void)reduce("value", tt, ss); },
                ThrowsMessage<base::RuntimeError>(StrEq(
                    "'value' reducer reads from sim_result, not a time-series slice. Call compute_kpi() with "
                    "sim_result= to use it.")));
  }
}

TEST(Reducers, ExtremaAndSumsFollowTheStatedRules) {
  struct Case {
    std::string_view name;
    std::vector<double> s;
    double want;
    std::string_view why;
  };
  const Case cases[] = {
      {"peak_positive", {-3, -1, -2}, -1.0, "all negative"},
      {"peak_negative", {-3, -1, -2}, -3.0, "all negative"},
      {"peak_absolute", {-3, -1, -2}, 3.0, "all negative"},
      {"peak_to_peak", {-3, -1, -2}, 2.0, "all negative"},
      {"peak_negative", {3, 1, 2}, 1.0, "all positive"},
      {"peak_positive", {kNaN, 5, 7}, kNaN, "a NaN first sample is never replaced"},
      {"peak_positive", {1, kNaN, 7}, 7.0, "a later NaN never replaces"},
      {"peak_negative", {1, kNaN, -7}, -7.0, "a later NaN never replaces"},
      {"peak_absolute", {-2, kNaN, 1}, 2.0, "a later NaN never replaces"},
      {"peak_positive", {-0.0, 0.0}, -0.0, "equal samples: the first stays"},
      {"peak_negative", {0.0, -0.0}, 0.0, "equal samples: the first stays"},
      {"mean", {1e16, 1.0, -1e16}, 0.0, "plain left-to-right sum, no compensation"},
      {"rms", {3, 4}, std::sqrt(12.5), "sum of squares over the count"},
      {"steady_state", {1, 2, 3, 4, 5}, 4.5, "n = 5: the last two"},
      {"steady_state", {1, 2, 3, 4}, 4.0, "n = 4: the last one"},
      {"peak_to_peak", {2, kInf, -1}, kInf, "infinities pass through"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + std::string(c.why));
    const std::vector<double> t(c.s.size(), 0.0);
    expect_same(reduce(c.name, t, c.s), c.want);
  }
  // The tail is a quarter by count: 25 samples of 100, 26 of 101.
  for (const auto& [n, want] : {std::pair{100, 87.0}, std::pair{101, 87.5}}) {
    std::vector<double> s;
    for (int i = 0; i < n; ++i) s.push_back(i);
    expect_same(reduce_steady_state(s, s), want);
  }
}

TEST(Reducers, GradientAtEventUsesTheFirstBracketingInterval) {
  const std::vector<double> t{0, 1, 2};
  const std::vector<double> s{0, 10, 40};
  struct Case {
    base::Record args;
    double want;
  };
  const Case cases[] = {
      {{{"event_time", 1}}, 10.0},       // [0, 1] brackets first; an integer is taken as a double
      {{{"event_time", 1.5}}, 30.0},
      {{{"event_time", 5.0}}, 20.0},     // no bracket: the whole-window slope
      {{{"event_time", -1.0}}, 20.0},
      {{{"event_time", kNaN}}, 20.0},
      {base::Record::object(), 10.0},    // default 0.0: [0, 1]
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    expect_same(reduce("gradient_at_event", t, s, c.args), c.want);
  }
  expect_same(reduce_gradient_at_event(std::vector<double>{1, 1}, std::vector<double>{0, 5}, 1.0), 0.0);
  expect_same(reduce_gradient_at_event(std::vector<double>{1, 1}, std::vector<double>{0, 5}, 5.0), 0.0);
  expect_same(reduce_gradient_at_event(std::vector<double>{2, 1}, std::vector<double>{0, 5}, 5.0), 0.0);
}

TEST(Reducers, TimeToPercentOfSteady) {
  expect_same(reduce_time_to_percent_of_steady(std::vector<double>{1, 2, 3}, std::vector<double>{0, 5, 10}), 2.0);
  expect_same(reduce_time_to_percent_of_steady(std::vector<double>{1, 2, 3}, std::vector<double>{4, 5, 0}), 0.0);
  expect_same(reduce_time_to_percent_of_steady(std::vector<double>{0, 1}, std::vector<double>{1, 2}, 1.5), kNaN);
  expect_same(reduce_time_to_percent_of_steady(std::vector<double>{0, 1}, std::vector<double>{1, kNaN}), kNaN);
  expect_same(reduce_time_to_percent_of_steady(std::vector<double>{0.5, 1.5}, std::vector<double>{-2, -4}), 1.0);
  expect_same(reduce("time_to_percent_of_steady", {1, 2, 3}, {0, 5, 10}, {{"percent", 0.4}}), 1.0);
}

TEST(Reducers, ArgumentsAreTakenByOwnerAndChecked) {
  // An argument the reducer does not own changes nothing.
  expect_same(reduce("peak_absolute", {0, 1}, {1, -4}, {{"percent", "x"}, {"event_time", 9}}), 4.0);
  expect_same(reduce("gradient_at_event", {0, 1}, {0, 4}, {{"percent", 0.1}}), 4.0);
  EXPECT_THAT([] { (void)reduce("gradient_at_event", {0, 1}, {0, 4}, {{"event_time", "1"}}); },
              ThrowsMessage<base::TypeError>(StrEq("event_time must be a number, not 'str'")));
  EXPECT_THAT([] { (void)reduce("time_to_percent_of_steady", {0, 1}, {0, 4}, {{"percent", nullptr}}); },
              ThrowsMessage<base::TypeError>(StrEq("percent must be a number, not 'NoneType'")));
}

TEST(SliceToWindow, KeepsPairsInsideBothBoundsIncluded) {
  const std::vector<double> t{0.0, 1.0, 2.0, 3.0, kNaN};
  const std::vector<double> s{10, 11, 12, 13, 14, 15};  // longer than t: the extra sample is dropped
  WindowSlice w = slice_to_window(t, s, {1.0, 3.0});
  EXPECT_THAT(w.time, ElementsAre(1.0, 2.0, 3.0));
  EXPECT_THAT(w.samples, ElementsAre(11, 12, 13));
  EXPECT_TRUE(slice_to_window(t, s, {2.0, 1.0}).time.empty());
  WindowSlice all = slice_to_window(t, s, {-kInf, kInf});
  EXPECT_THAT(all.samples, ElementsAre(10, 11, 12, 13));  // a NaN time belongs to no window
}

TEST(SliceToWindow, ReadsRecordListsAndRefusesNonNumbers) {
  const base::Record time = base::Record::parse("[-0.5, 0, 0.5, 1, true]");
  const base::Record signal = base::Record::parse(R"([1, 2.5, 3, "x"])");
  WindowSlice w = slice_series_to_window(time, signal, {0.0, 0.5});
  EXPECT_THAT(w.time, ElementsAre(0.0, 0.5));
  EXPECT_THAT(w.samples, ElementsAre(2.5, 3.0));
  // A sample outside the window is never read; one inside must be a number.
  EXPECT_THAT([&] { (void)slice_series_to_window(time, signal, {0.0, 1.0}); },
              ThrowsMessage<base::TypeError>(StrEq("signal holds a value that is not a number: 'x'")));
  EXPECT_THAT([&] { (void)slice_series_to_window(base::Record::parse("[0, null]"), signal, {0.0, 1.0}); },
              ThrowsMessage<base::TypeError>(StrEq("time holds a value that is not a number: None")));
  EXPECT_THAT([&] { (void)slice_series_to_window(base::Record::object(), signal, {0.0, 1.0}); },
              ThrowsMessage<base::TypeError>(StrEq("time must be a list of numbers, not 'dict'")));
  EXPECT_THAT([&] { (void)slice_series_to_window(time, base::Record("abc"), {0.0, 1.0}); },
              ThrowsMessage<base::TypeError>(StrEq("signal must be a list of numbers, not 'str'")));
}

}  // namespace
}  // namespace core::metric_rules::detail
