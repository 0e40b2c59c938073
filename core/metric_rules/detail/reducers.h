// Window cut and reducers: the pieces that turn one signal of a run's time
// series into one number. Private to metric_rules (and its benchmark).
//
//   WindowSlice w = slice_to_window(time, samples, {0.0, 2.5});
//   double peak = find_reducer("peak_absolute")->fn(w.time, w.samples, args);
#pragma once

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "base/record.h"

namespace core::metric_rules::detail {

// A time window in seconds; a sample belongs to it when start <= t <= end.
struct Window {
  double start = 0.0;
  double end = 0.0;
};

// The samples of one window: equally long, in sample order.
struct WindowSlice {
  std::vector<double> time;
  std::vector<double> samples;
};

// Pairs time[i] with signal[i] up to the end of the shorter span and keeps
// the pairs inside `window`, both bounds included. A NaN time never belongs
// to the window. The inputs are not changed.
[[nodiscard]] WindowSlice slice_to_window(std::span<const double> time, std::span<const double> signal,
                                          Window window);

// The same cut read straight from a time-series record's lists: one pass,
// each kept sample converted once. Throws base::TypeError when `time` or
// `signal` is not a list, when a time is not a number, or when a sample inside
// the window is not a number (true/false count as 1 and 0).
[[nodiscard]] WindowSlice slice_series_to_window(const base::Record& time, const base::Record& signal, Window window);

// Reducers over the window's times `t` and samples `s` (equally long). Each
// returns one double; reducers 1 to 8 give 0.0 for an empty window. Running
// maxima and minima start at the first sample and move only on a strictly
// greater (smaller) sample; sums run from the first term to the last.
[[nodiscard]] double reduce_peak_absolute(std::span<const double> t, std::span<const double> s);
[[nodiscard]] double reduce_peak_positive(std::span<const double> t, std::span<const double> s);
[[nodiscard]] double reduce_peak_negative(std::span<const double> t, std::span<const double> s);
[[nodiscard]] double reduce_mean(std::span<const double> t, std::span<const double> s);
[[nodiscard]] double reduce_rms(std::span<const double> t, std::span<const double> s);
[[nodiscard]] double reduce_peak_to_peak(std::span<const double> t, std::span<const double> s);
// Mean of the samples from index trunc(n * 0.75) to the end.
[[nodiscard]] double reduce_steady_state(std::span<const double> t, std::span<const double> s);
// Slope of the first interval [t_i, t_i+1] that brackets `event_time` (0.0
// for a non-positive step); without one, the whole-window slope when the last
// time exceeds the first, else 0.0. Fewer than two samples give 0.0.
[[nodiscard]] double reduce_gradient_at_event(std::span<const double> t, std::span<const double> s,
                                              double event_time = 0.0);
// Seconds from the first time until |sample| first reaches percent * |last
// sample|; NaN when the window is empty or the threshold is never reached.
[[nodiscard]] double reduce_time_to_percent_of_steady(std::span<const double> t, std::span<const double> s,
                                                      double percent = 0.9);
// Always throws base::RuntimeError: a "value" KPI is read from the result
// record, never from a series.
[[noreturn]] double reduce_value(std::span<const double> t, std::span<const double> s);

// A registry entry: the reducer called with a KPI's reducer_args record, from
// which it takes only the argument it owns ("event_time" or "percent"; a
// number, true/false as 1 and 0, else base::TypeError) and ignores the rest.
using ReducerFn = double (*)(std::span<const double> t, std::span<const double> s, const base::Record& args);

struct ReducerEntry {
  std::string_view name;
  ReducerFn fn;
  // The reducer function's own name and its two positional parameters, which
  // a reducer_args entry may not name again (see call_reducer).
  std::string_view function;
  std::array<std::string_view, 2> parameters;
};

// Every reducer name a metric-rules document may use, in registration order.
[[nodiscard]] const std::array<ReducerEntry, 10>& reducers();

// The entry named exactly `name` (case-sensitive), or nullptr.
[[nodiscard]] const ReducerEntry* find_reducer(std::string_view name);

// Calls the reducer with the window and the KPI's reducer_args as named
// arguments. An argument that names one of the reducer's positional
// parameters (in args order, the first such) throws base::TypeError
// "_reduce_peak_absolute() got multiple values for argument 's'" (function
// name and parameter of that reducer), before the reducer runs.
[[nodiscard]] double call_reducer(const ReducerEntry& entry, std::span<const double> t, std::span<const double> s,
                                  const base::Record& args);

}  // namespace core::metric_rules::detail
