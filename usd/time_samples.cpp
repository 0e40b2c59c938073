#include "usd/time_samples.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "base/value_text.h"
#include "usd/errors.h"

namespace usd {
namespace {

template <class T, class... Vs>
constexpr std::size_t alternative_index(const std::variant<Vs...>*) {
  std::size_t i = 0;
  (void)((std::is_same_v<std::vector<T>, Vs> ? false : (++i, true)) && ...);
  return i;
}

// Which Values alternative holds values like `v`: its plain array, or a
// Value per sample (index 0) for blocks and every other kind.
std::size_t values_index(const Value& v) {
  return v.visit([](const auto& x) -> std::size_t {
    using T = std::decay_t<decltype(x)>;
    if constexpr (TimeSamples::kPlain<T>) return alternative_index<T>(static_cast<const TimeSamples::Values*>(nullptr));
    else return 0;
  });
}

// An empty array of the alternative for values like `v`, with room for `n`.
TimeSamples::Values empty_values_for(const Value& v, std::size_t n) {
  return v.visit([n](const auto& x) -> TimeSamples::Values {
    using T = std::decay_t<decltype(x)>;
    using V = std::conditional_t<TimeSamples::kPlain<T>, T, Value>;
    std::vector<V> out;
    out.reserve(n);
    return out;
  });
}

}  // namespace

TimeSamples::TimeSamples(const std::map<double, Value>& samples) {
  reserve(samples.size());
  for (const auto& [time, value] : samples) set(time, value);
}

TimeSamples TimeSamples::series(std::vector<double> times, std::vector<Value> values) {
  sort_by_time(times, values);
  // Kept as a plain array when every value allows it.
  TimeSamples out;
  out.reserve(times.size());
  for (std::size_t i = 0; i < times.size(); ++i) out.set(times[i], std::move(values[i]));
  return out;
}

std::optional<std::vector<std::size_t>> TimeSamples::series_order(std::span<const double> times, std::size_t values) {
  if (times.size() != values) {
    throw UsdError("time samples need one value per time: " + base::integer_text(std::int64_t(times.size())) +
                   " times, " + base::integer_text(std::int64_t(values)) + " values");
  }
  bool increasing = true;
  for (std::size_t i = 0; i < times.size(); ++i) {
    check_time(times[i]);
    if (i > 0 && !(times[i - 1] < times[i])) increasing = false;
  }
  if (increasing) return std::nullopt;
  std::vector<std::size_t> order(times.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return times[a] < times[b]; });
  // Of a run of equal times, the last one given stays.
  std::vector<std::size_t> kept;
  kept.reserve(order.size());
  for (std::size_t i : order) {
    if (!kept.empty() && times[kept.back()] == times[i]) kept.back() = i;
    else kept.push_back(i);
  }
  return kept;
}

void TimeSamples::check_time(double time) {
  if (!std::isfinite(time)) throw UsdError("time samples need finite times, not " + base::shortest_double(time));
}

Value TimeSamples::value(std::size_t i) const {
  return std::visit(
      [&](const auto& values) -> Value {
        using V = typename std::decay_t<decltype(values)>::value_type;
        if constexpr (std::is_same_v<V, Value>) {
          return values[i];
        } else {
          Value out;
          out.data_.template emplace<detail::Stored<V>>(values[i]);
          out.role_ = role_;
          return out;
        }
      },
      values_);
}

bool TimeSamples::is_block(std::size_t i) const {
  const auto* values = std::get_if<std::vector<Value>>(&values_);
  return values != nullptr && (*values)[i].is_block();
}

std::size_t TimeSamples::lower_bound(double time) const {
  return static_cast<std::size_t>(std::lower_bound(times_.begin(), times_.end(), time) - times_.begin());
}

std::size_t TimeSamples::find(double time) const {
  const std::size_t i = lower_bound(time);
  return i < times_.size() && times_[i] == time ? i : npos;
}

Value TimeSamples::at(double time) const {
  const std::size_t i = find(time);
  if (i == npos) throw std::out_of_range("no time sample at " + base::shortest_double(time));
  return value(i);
}

void TimeSamples::to_values() {
  if (std::holds_alternative<std::vector<Value>>(values_)) return;
  std::vector<Value> values;
  values.reserve(std::max(times_.capacity(), times_.size()));
  for (std::size_t i = 0; i < times_.size(); ++i) values.push_back(value(i));
  values_ = std::move(values);
  role_ = nullptr;
}

void TimeSamples::set(double time, Value value) {
  check_time(time);
  if (times_.empty()) {
    // The first sample decides how the series is held.
    values_ = empty_values_for(value, times_.capacity());
    role_ = values_.index() != 0 ? value.role_ : nullptr;
  } else if (values_.index() != 0 && (values_index(value) != values_.index() || value.role_ != role_)) {
    to_values();
  }
  // Samples mostly come in time order: appending is the common case.
  const std::size_t i = times_.empty() || times_.back() < time ? times_.size() : lower_bound(time);
  const bool replace = i < times_.size() && times_[i] == time;
  std::visit(
      [&](auto& values) {
        using V = typename std::decay_t<decltype(values)>::value_type;
        auto held = [&]() -> V {
          if constexpr (std::is_same_v<V, Value>) return std::move(value);
          else return value.get<V>();
        };
        const auto at = values.begin() + static_cast<std::ptrdiff_t>(i);
        if (replace) *at = held();
        else values.insert(at, held());
      },
      values_);
  if (!replace) times_.insert(times_.begin() + static_cast<std::ptrdiff_t>(i), time);
}

bool TimeSamples::erase(double time) {
  const std::size_t i = find(time);
  if (i == npos) return false;
  times_.erase(times_.begin() + static_cast<std::ptrdiff_t>(i));
  std::visit([&](auto& values) { values.erase(values.begin() + static_cast<std::ptrdiff_t>(i)); }, values_);
  return true;
}

void TimeSamples::clear() {
  times_.clear();
  values_ = std::vector<Value>{};
  role_ = nullptr;
}

void TimeSamples::reserve(std::size_t n) {
  times_.reserve(n);
  std::visit([&](auto& values) { values.reserve(n); }, values_);
}

bool TimeSamples::operator==(const TimeSamples& other) const {
  if (times_ != other.times_) return false;
  if (values_.index() == other.values_.index() && values_.index() != 0) return values_ == other.values_;
  for (std::size_t i = 0; i < times_.size(); ++i) {
    if (!(value(i) == other.value(i))) return false;
  }
  return true;
}

}  // namespace usd
