#include "base/clock.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Clock, RealTimeInWholeMicroseconds) {
  const auto before = std::chrono::system_clock::now();
  const SystemTime now = utc_now();
  EXPECT_EQ(now.time_since_epoch() % 1us, SystemTime::duration::zero());
  EXPECT_LE(now - before, 5s);
  EXPECT_GE(now - before, -1us);  // truncation may fall just before `before`
  sleep_for(-1s);                 // nothing to wait for
  sleep_for(0s);
}

TEST(Clock, FakeClockMovesOnlyWhenSleepingOrAdvanced) {
  {
    ScopedFakeClock clock;
    EXPECT_EQ(utc_now(), ScopedFakeClock::kDefaultStart);
    const MonotonicTime start = monotonic_now();

    // A poll of thirty half-second sleeps returns at once and moves time 15 s.
    for (int i = 0; i < 30; ++i) sleep_for(500ms);
    EXPECT_EQ(utc_now(), ScopedFakeClock::kDefaultStart + 15s);
    EXPECT_EQ(monotonic_now() - start, 15s);
    EXPECT_EQ(clock.sleeps().size(), 30u);
    EXPECT_EQ(clock.sleeps().front(), 500ms);

    clock.advance(2min);
    EXPECT_EQ(utc_now(), ScopedFakeClock::kDefaultStart + 15s + 2min);
    clock.set(SystemTime{} + 42s);
    EXPECT_EQ(utc_now(), SystemTime{} + 42s);
    sleep_for(-3s);  // recorded, time unchanged
    EXPECT_EQ(utc_now(), SystemTime{} + 42s);
    EXPECT_EQ(clock.sleeps().back(), -3s);
  }
  // The real clock is back.
  EXPECT_LE(std::chrono::system_clock::now() - utc_now(), 5s);
}

TEST(Clock, ReplaceableClockAndSleep) {
  int slept = 0;
  set_clock_for_testing([] { return SystemTime{} + 7s; });
  set_sleep_for_testing([&slept](std::chrono::nanoseconds) { ++slept; });
  EXPECT_EQ(utc_now(), SystemTime{} + 7s);
  sleep_for(1h);
  EXPECT_EQ(slept, 1);
  set_clock_for_testing({});
  set_sleep_for_testing({});
  EXPECT_LE(std::chrono::system_clock::now() - utc_now(), 5s);
}

}  // namespace
}  // namespace base
