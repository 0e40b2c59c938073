// Reducer throughput in samples per second: each reducer over one million
// samples of a 1 kHz signal (items/s in the output), plus the window cut from
// a time-series record, which is where a KPI's samples are copied once.
#include <cmath>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/record.h"
#include "core/metric_rules/detail/reducers.h"

namespace {

using core::metric_rules::detail::find_reducer;
using core::metric_rules::detail::ReducerEntry;

constexpr std::size_t kSamples = 1'000'000;

struct Signal {
  std::vector<double> time;
  std::vector<double> samples;
};

// A dynamics-like signal at 1 kHz: a step response with some ripple.
const Signal& signal() {
  static const Signal s = [] {
    Signal out;
    out.time.reserve(kSamples);
    out.samples.reserve(kSamples);
    for (std::size_t i = 0; i < kSamples; ++i) {
      const double t = static_cast<double>(i) * 1e-3;
      out.time.push_back(t);
      out.samples.push_back((1.0 - std::exp(-t)) * 0.8 + 0.05 * std::sin(40.0 * t));
    }
    return out;
  }();
  return s;
}

void BM_Reducer(benchmark::State& state, std::string_view name, base::Record args) {
  const ReducerEntry* entry = find_reducer(name);
  const Signal& s = signal();
  const std::span<const double> t(s.time);
  // A rising ramp for the threshold search, so it walks the whole window.
  const std::span<const double> x(name == "time_to_percent_of_steady" ? s.time : s.samples);
  for (auto _ : state) {
    benchmark::DoNotOptimize(entry->fn(t, x, args));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kSamples));
}

BENCHMARK_CAPTURE(BM_Reducer, peak_absolute, "peak_absolute", base::Record::object());
BENCHMARK_CAPTURE(BM_Reducer, peak_positive, "peak_positive", base::Record::object());
BENCHMARK_CAPTURE(BM_Reducer, peak_negative, "peak_negative", base::Record::object());
BENCHMARK_CAPTURE(BM_Reducer, mean, "mean", base::Record::object());
BENCHMARK_CAPTURE(BM_Reducer, rms, "rms", base::Record::object());
BENCHMARK_CAPTURE(BM_Reducer, peak_to_peak, "peak_to_peak", base::Record::object());
BENCHMARK_CAPTURE(BM_Reducer, steady_state, "steady_state", base::Record::object());
// The event lies past the last sample, so the bracket search walks the whole
// window before it falls back to the whole-window slope.
BENCHMARK_CAPTURE(BM_Reducer, gradient_at_event, "gradient_at_event", base::Record({{"event_time", 999.9995}}));
// percent 1.0 over a ramp: the threshold is first reached at the last sample.
BENCHMARK_CAPTURE(BM_Reducer, time_to_percent_of_steady, "time_to_percent_of_steady", base::Record({{"percent", 1.0}}));

void BM_SliceFromRecord(benchmark::State& state) {
  const Signal& s = signal();
  const base::Record time(s.time);
  const base::Record samples(s.samples);
  for (auto _ : state) {
    auto slice = core::metric_rules::detail::slice_series_to_window(time, samples, {0.0, 1e9});
    benchmark::DoNotOptimize(slice.samples.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kSamples));
}
BENCHMARK(BM_SliceFromRecord)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
