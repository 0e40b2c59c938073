// The time samples of one attribute: times in one sorted array, the values
// beside them in a second.
//
// A series whose samples all hold one fixed-size kind (uchar, int, uint,
// int64, uint64, half, float, double, timecode, the vectors, quaternions and
// matrices) with one role keeps its values as a plain array of that kind: a
// sample of a double series costs 16 bytes. Any other series (blocks, texts,
// arrays, mixed kinds) keeps a Value per sample. Both read the same.
//
//   usd::TimeSamples s;
//   s.set(0, usd::Value(1.0));
//   s.set(10, usd::Value(2.0));
//   s.size() == 2;  s.at(10).get<double>() == 2.0;  s.typed<double>() != nullptr
//   for (const auto& [time, value] : s) { ... }     // pairs, made on the way
#pragma once

#include <cstddef>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "usd/value.h"

namespace usd {

class TimeSamples {
 public:
  // The values of a series: a Value per sample, or a plain array of one
  // fixed-size kind.
  using Values = std::variant<
      std::vector<Value>, std::vector<std::uint8_t>, std::vector<std::int32_t>, std::vector<std::uint32_t>,
      std::vector<std::int64_t>, std::vector<std::uint64_t>, std::vector<Half>, std::vector<float>,
      std::vector<double>, std::vector<TimeCode>, std::vector<Vec2i>, std::vector<Vec3i>, std::vector<Vec4i>,
      std::vector<Vec2h>, std::vector<Vec3h>, std::vector<Vec4h>, std::vector<Vec2f>, std::vector<Vec3f>,
      std::vector<Vec4f>, std::vector<Vec2d>, std::vector<Vec3d>, std::vector<Vec4d>, std::vector<Quath>,
      std::vector<Quatf>, std::vector<Quatd>, std::vector<Matrix2d>, std::vector<Matrix3d>, std::vector<Matrix4d>>;

  // True for the kinds a series may hold as a plain array.
  template <class T>
  static constexpr bool kPlain = !std::is_same_v<T, Value> && std::is_trivially_copyable_v<T> && [] {
    return []<class... Vs>(std::variant<Vs...>*) { return (std::is_same_v<std::vector<T>, Vs> || ...); }(
        static_cast<Values*>(nullptr));
  }();

  // The samples, one pair (time, value) at a time, in time order. Pairs are
  // made as the iterator goes, so bind them as `const auto&` or by value.
  class const_iterator {
   public:
    // Pairs are values, not references: to the standard library this is an
    // input iterator that can also go back (rbegin() works).
    using iterator_category = std::input_iterator_tag;
    using iterator_concept = std::bidirectional_iterator_tag;
    using value_type = std::pair<double, Value>;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    struct pointer {
      value_type pair;
      const value_type* operator->() const { return &pair; }
    };

    const_iterator() = default;
    [[nodiscard]] value_type operator*() const { return {samples_->times_[index_], samples_->value(index_)}; }
    [[nodiscard]] pointer operator->() const { return pointer{**this}; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    const_iterator& operator--() {
      --index_;
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator before = *this;
      --index_;
      return before;
    }
    [[nodiscard]] bool operator==(const const_iterator& other) const { return index_ == other.index_; }

   private:
    friend class TimeSamples;
    const_iterator(const TimeSamples* samples, std::size_t index) : samples_(samples), index_(index) {}
    const TimeSamples* samples_ = nullptr;
    std::size_t index_ = 0;
  };

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  TimeSamples() = default;
  // The samples of a map, each value kept as it is (kinds and roles).
  explicit TimeSamples(const std::map<double, Value>& samples);

  // A whole series at once: `times` and the values at them, which are moved
  // in as they are (a plain array stays one). Times may come in any order;
  // of equal times the last one counts. `role` names a role type for every
  // value ("point3f" for Vec3f values); empty keeps the plain type. Throws
  // usd::UsdError when the sizes differ, a time is NaN or infinite, or the
  // role does not fit T.
  template <class T>
    requires kPlain<T>
  [[nodiscard]] static TimeSamples series(std::vector<double> times, std::vector<T> values,
                                          std::string_view role = {}) {
    TimeSamples out;
    out.role_ = role.empty() ? nullptr : role_of(Value::make(T{}, role));
    sort_by_time(times, values);
    out.times_ = std::move(times);
    out.values_ = std::move(values);
    return out;
  }
  [[nodiscard]] static TimeSamples series(std::vector<double> times, std::vector<Value> values);

  [[nodiscard]] std::size_t size() const { return times_.size(); }
  [[nodiscard]] bool empty() const { return times_.empty(); }
  // The times, increasing.
  [[nodiscard]] std::span<const double> times() const { return times_; }
  // The value of sample `i` (0 <= i < size()), with its role.
  [[nodiscard]] Value value(std::size_t i) const;
  // True when sample `i` holds the value block.
  [[nodiscard]] bool is_block(std::size_t i) const;
  // The index of the sample at exactly `time`, or npos.
  [[nodiscard]] std::size_t find(double time) const;
  // The index of the first sample at `time` or later (size() when none).
  [[nodiscard]] std::size_t lower_bound(double time) const;
  // 1 when a sample is at exactly `time`, else 0 (as std::map::count).
  [[nodiscard]] std::size_t count(double time) const { return find(time) == npos ? 0 : 1; }
  // The value at exactly `time`; throws std::out_of_range, as std::map::at.
  [[nodiscard]] Value at(double time) const;

  // The plain array of T the values are held in, or nullptr when they are
  // held otherwise. role() is the role of every value of a plain array.
  template <class T>
  [[nodiscard]] const std::vector<T>* typed() const {
    return std::get_if<std::vector<T>>(&values_);
  }
  [[nodiscard]] const Values& values() const { return values_; }
  [[nodiscard]] std::string_view role() const { return role_ != nullptr ? role_ : std::string_view(); }

  // Sets the sample at `time` (replacing one at that time). A value of
  // another kind or role than a plain array holds turns the array into a
  // Value per sample. Throws usd::UsdError for a NaN or infinite time.
  void set(double time, Value value);
  // Removes the sample at `time`; false when there is none.
  bool erase(double time);
  void clear();
  // Makes room for `n` samples.
  void reserve(std::size_t n);

  [[nodiscard]] const_iterator begin() const { return {this, 0}; }
  [[nodiscard]] const_iterator end() const { return {this, times_.size()}; }
  [[nodiscard]] std::reverse_iterator<const_iterator> rbegin() const { return std::reverse_iterator(end()); }
  [[nodiscard]] std::reverse_iterator<const_iterator> rend() const { return std::reverse_iterator(begin()); }

  // Same times and equal values (as Value compares them: roles aside, NaN
  // unequal to itself), however each side holds them.
  [[nodiscard]] bool operator==(const TimeSamples& other) const;

 private:
  void to_values();
  static void check_time(double time);
  // Checks a series (one value per time, finite times) and returns nothing
  // when its times increase already, else the order to keep: by time, the
  // last of equal times.
  [[nodiscard]] static std::optional<std::vector<std::size_t>> series_order(std::span<const double> times,
                                                                            std::size_t values);
  template <class V>
  static void sort_by_time(std::vector<double>& times, std::vector<V>& values) {
    const std::optional<std::vector<std::size_t>> order = series_order(times, values.size());
    if (!order) return;
    std::vector<double> sorted_times;
    std::vector<V> sorted_values;
    sorted_times.reserve(order->size());
    sorted_values.reserve(order->size());
    for (std::size_t i : *order) {
      sorted_times.push_back(times[i]);
      sorted_values.push_back(std::move(values[i]));
    }
    times = std::move(sorted_times);
    values = std::move(sorted_values);
  }
  [[nodiscard]] static const char* role_of(const Value& value) { return value.role_; }

  std::vector<double> times_;
  Values values_;
  // The role of a plain array's values (static, as Value keeps it), or null.
  const char* role_ = nullptr;
};

}  // namespace usd
