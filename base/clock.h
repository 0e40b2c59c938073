// Time and waiting through one replaceable clock, so tests never wait for real.
//
// Code that stamps or polls calls utc_now(), monotonic_now() and sleep_for();
// a test installs a ScopedFakeClock, whose time moves only when the code
// sleeps or the test advances it:
//
//   base::ScopedFakeClock clock;          // 2024-01-01T00:00:00Z, no waiting
//   poll_until_ready();                   // its sleep_for calls return at once
//   EXPECT_EQ(clock.sleeps().size(), 30u);
//
// Process and HTTP time limits use the real steady clock, never this one.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

namespace base {

using SystemTime = std::chrono::system_clock::time_point;
using MonotonicTime = std::chrono::steady_clock::time_point;

// The current time in UTC, truncated to whole microseconds. Under a fake
// clock: the fake time.
[[nodiscard]] SystemTime utc_now();

// A clock that never goes back, for deadlines. Under a fake clock it moves
// with the fake time (same start for every fake clock, so only differences
// mean anything).
[[nodiscard]] MonotonicTime monotonic_now();

// Blocks the calling thread for `duration` (nothing for zero or less). Under a
// fake clock: records the duration, moves the fake time on by it and returns
// at once.
void sleep_for(std::chrono::nanoseconds duration);

// Replaces the source of utc_now() (and so of monotonic_now()); an empty
// function restores the real clock. Sleep is not changed: prefer
// ScopedFakeClock, which replaces both.
void set_clock_for_testing(std::function<SystemTime()> clock);

// Replaces sleep_for; an empty function restores real sleeping.
void set_sleep_for_testing(std::function<void(std::chrono::nanoseconds)> sleep);

// A fake clock for the lifetime of this object: utc_now() and monotonic_now()
// give its time, and sleep_for() advances it instead of waiting. Restores the
// real clock and sleep on destruction. Not nestable.
class ScopedFakeClock {
 public:
  // 2024-01-01T00:00:00Z.
  static constexpr SystemTime kDefaultStart =
      SystemTime{std::chrono::seconds{1'704'067'200}};

  explicit ScopedFakeClock(SystemTime start = kDefaultStart);
  ~ScopedFakeClock();
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;

  [[nodiscard]] SystemTime now() const;
  // Moves the fake time on (or back, for a negative duration).
  void advance(std::chrono::nanoseconds duration);
  void set(SystemTime time);
  // Every duration passed to sleep_for while installed, in order.
  [[nodiscard]] std::vector<std::chrono::nanoseconds> sleeps() const;

 private:
  mutable std::mutex mutex_;
  SystemTime now_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace base
