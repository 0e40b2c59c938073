#include "core/metric_rules/detail/reducers.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "base/errors.h"
#include "base/value_text.h"

namespace core::metric_rules::detail {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A number from a series list: integers and floats, true/false as 1 and 0
// (the rules' documents come from Python, where booleans are integers).
bool series_number(const base::Record& value, double& out) {
  switch (value.type()) {
    case base::Record::value_t::number_float: out = value.get<double>(); return true;
    case base::Record::value_t::number_integer: out = static_cast<double>(value.get<std::int64_t>()); return true;
    case base::Record::value_t::number_unsigned: out = static_cast<double>(value.get<std::uint64_t>()); return true;
    case base::Record::value_t::boolean: out = value.get<bool>() ? 1.0 : 0.0; return true;
    default: return false;
  }
}

// A reducer argument: a number (an integer is taken as a double).
double argument(const base::Record& args, std::string_view name, double fallback) {
  const base::Record* value = base::find(args, name);
  if (value == nullptr) return fallback;
  double out = 0.0;
  if (!series_number(*value, out)) {
    throw base::TypeError(std::string(name) + " must be a number, not '" + std::string(base::type_name(*value)) + "'");
  }
  return out;
}

double mean_of(std::span<const double> s) {
  double sum = 0.0;
  for (double x : s) sum += x;
  return sum / static_cast<double>(s.size());
}

// Running maximum with a strict comparison: a NaN first sample stays, a later
// NaN never replaces the value.
double running_max(std::span<const double> s) {
  double best = s[0];
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] > best) best = s[i];
  }
  return best;
}

double running_min(std::span<const double> s) {
  double best = s[0];
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] < best) best = s[i];
  }
  return best;
}

}  // namespace

WindowSlice slice_to_window(std::span<const double> time, std::span<const double> signal, Window window) {
  WindowSlice out;
  const std::size_t n = std::min(time.size(), signal.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (window.start <= time[i] && time[i] <= window.end) {
      out.time.push_back(time[i]);
      out.samples.push_back(signal[i]);
    }
  }
  return out;
}

WindowSlice slice_series_to_window(const base::Record& time, const base::Record& signal, Window window) {
  if (!time.is_array()) {
    throw base::kind_error("time", "a list of numbers", time);
  }
  if (!signal.is_array()) {
    throw base::kind_error("signal", "a list of numbers", signal);
  }
  WindowSlice out;
  const std::size_t n = std::min(time.size(), signal.size());
  for (std::size_t i = 0; i < n; ++i) {
    double t = 0.0;
    if (!series_number(time[i], t)) {
      throw base::TypeError("time holds a value that is not a number: " + base::literal_form(time[i]));
    }
    if (!(window.start <= t && t <= window.end)) continue;
    double x = 0.0;
    if (!series_number(signal[i], x)) {
      throw base::TypeError("signal holds a value that is not a number: " + base::literal_form(signal[i]));
    }
    out.time.push_back(t);
    out.samples.push_back(x);
  }
  return out;
}

double reduce_peak_absolute(std::span<const double> /*t*/, std::span<const double> s) {
  if (s.empty()) return 0.0;
  double best = std::fabs(s[0]);
  for (std::size_t i = 1; i < s.size(); ++i) {
    const double a = std::fabs(s[i]);
    if (a > best) best = a;
  }
  return best;
}

double reduce_peak_positive(std::span<const double> /*t*/, std::span<const double> s) {
  return s.empty() ? 0.0 : running_max(s);
}

double reduce_peak_negative(std::span<const double> /*t*/, std::span<const double> s) {
  return s.empty() ? 0.0 : running_min(s);
}

double reduce_mean(std::span<const double> /*t*/, std::span<const double> s) {
  return s.empty() ? 0.0 : mean_of(s);
}

double reduce_rms(std::span<const double> /*t*/, std::span<const double> s) {
  if (s.empty()) return 0.0;
  double sum = 0.0;
  for (double x : s) sum += x * x;
  return std::sqrt(sum / static_cast<double>(s.size()));
}

double reduce_peak_to_peak(std::span<const double> /*t*/, std::span<const double> s) {
  if (s.empty()) return 0.0;
  const double high = running_max(s);
  const double low = running_min(s);
  return high - low;
}

double reduce_steady_state(std::span<const double> /*t*/, std::span<const double> s) {
  const std::size_t n = s.size();
  if (n == 0) return 0.0;
  // By count, not by time; trunc(n * 0.75) < n for every n >= 1.
  const auto tail_start = static_cast<std::size_t>(static_cast<double>(n) * 0.75);
  return mean_of(s.subspan(tail_start));
}

double reduce_gradient_at_event(std::span<const double> t, std::span<const double> s, double event_time) {
  const std::size_t n = std::min(t.size(), s.size());
  if (s.size() < 2 || n < 2) return 0.0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (t[i] <= event_time && event_time <= t[i + 1]) {
      const double dt = t[i + 1] - t[i];
      if (dt <= 0.0) return 0.0;
      return (s[i + 1] - s[i]) / dt;
    }
  }
  if (t[n - 1] > t[0]) return (s[n - 1] - s[0]) / (t[n - 1] - t[0]);
  return 0.0;
}

double reduce_time_to_percent_of_steady(std::span<const double> t, std::span<const double> s, double percent) {
  if (s.empty()) return kNaN;
  const double threshold = percent * std::fabs(s.back());
  const std::size_t n = std::min(t.size(), s.size());
  if (n == 0) return kNaN;
  const double t0 = t[0];
  for (std::size_t i = 0; i < n; ++i) {
    if (std::fabs(s[i]) >= threshold) return t[i] - t0;
  }
  return kNaN;
}

double reduce_value(std::span<const double> /*t*/, std::span<const double> /*s*/) {
  throw base::RuntimeError(
      "'value' reducer reads from sim_result, not a time-series slice. "
      "Call compute_kpi() with sim_result= to use it.");
}

const std::array<ReducerEntry, 10>& reducers() {
  // Reducers 1 to 6 do not use the times (`_t`); steady_state takes them as
  // `t` without using them; `value` uses neither.
  static const std::array<ReducerEntry, 10> table{{
      {"peak_absolute", [](auto t, auto s, const base::Record&) { return reduce_peak_absolute(t, s); },
       "_reduce_peak_absolute", {"_t", "s"}},
      {"peak_positive", [](auto t, auto s, const base::Record&) { return reduce_peak_positive(t, s); },
       "_reduce_peak_positive", {"_t", "s"}},
      {"peak_negative", [](auto t, auto s, const base::Record&) { return reduce_peak_negative(t, s); },
       "_reduce_peak_negative", {"_t", "s"}},
      {"mean", [](auto t, auto s, const base::Record&) { return reduce_mean(t, s); }, "_reduce_mean", {"_t", "s"}},
      {"rms", [](auto t, auto s, const base::Record&) { return reduce_rms(t, s); }, "_reduce_rms", {"_t", "s"}},
      {"peak_to_peak", [](auto t, auto s, const base::Record&) { return reduce_peak_to_peak(t, s); },
       "_reduce_peak_to_peak", {"_t", "s"}},
      {"steady_state", [](auto t, auto s, const base::Record&) { return reduce_steady_state(t, s); },
       "_reduce_steady_state", {"t", "s"}},
      {"gradient_at_event",
       [](auto t, auto s, const base::Record& args) {
         return reduce_gradient_at_event(t, s, argument(args, "event_time", 0.0));
       },
       "_reduce_gradient_at_event", {"t", "s"}},
      {"time_to_percent_of_steady",
       [](auto t, auto s, const base::Record& args) {
         return reduce_time_to_percent_of_steady(t, s, argument(args, "percent", 0.9));
       },
       "_reduce_time_to_percent_of_steady", {"t", "s"}},
      {"value", [](auto t, auto s, const base::Record&) -> double { reduce_value(t, s); }, "_reduce_value",
       {"_t", "_s"}},
  }};
  return table;
}

const ReducerEntry* find_reducer(std::string_view name) {
  for (const ReducerEntry& entry : reducers()) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

double call_reducer(const ReducerEntry& entry, std::span<const double> t, std::span<const double> s,
                    const base::Record& args) {
  // The window goes in by position, so a named argument of the same name
  // would be a second value for it.
  for (const auto& [key, value] : args.items()) {
    for (std::string_view parameter : entry.parameters) {
      if (key == parameter) {
        throw base::TypeError(std::string(entry.function) + "() got multiple values for argument '" + key + "'");
      }
    }
  }
  return entry.fn(t, s, args);
}

}  // namespace core::metric_rules::detail
