#include "base/clock.h"

#include <thread>
#include <utility>

namespace base {
namespace {

// The replaceable clock and sleep. Tests set them from one thread before the
// code under test runs; the mutex only keeps a concurrent reader from seeing a
// half-assigned std::function.
struct Hooks {
  std::mutex mutex;
  std::function<SystemTime()> clock;
  std::function<void(std::chrono::nanoseconds)> sleep;
};

Hooks& hooks() {
  static Hooks instance;
  return instance;
}

std::function<SystemTime()> current_clock() {
  std::lock_guard lock(hooks().mutex);
  return hooks().clock;
}

}  // namespace

SystemTime utc_now() {
  if (auto clock = current_clock()) return clock();
  // Microseconds, as the time stamps the system writes carry no finer part.
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

MonotonicTime monotonic_now() {
  if (auto clock = current_clock()) return MonotonicTime{clock().time_since_epoch()};
  return std::chrono::steady_clock::now();
}

void sleep_for(std::chrono::nanoseconds duration) {
  std::function<void(std::chrono::nanoseconds)> sleep;
  {
    std::lock_guard lock(hooks().mutex);
    sleep = hooks().sleep;
  }
  if (sleep) {
    sleep(duration);
    return;
  }
  if (duration > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(duration);
}

void set_clock_for_testing(std::function<SystemTime()> clock) {
  std::lock_guard lock(hooks().mutex);
  hooks().clock = std::move(clock);
}

void set_sleep_for_testing(std::function<void(std::chrono::nanoseconds)> sleep) {
  std::lock_guard lock(hooks().mutex);
  hooks().sleep = std::move(sleep);
}

ScopedFakeClock::ScopedFakeClock(SystemTime start) : now_(start) {
  set_clock_for_testing([this] { return now(); });
  set_sleep_for_testing([this](std::chrono::nanoseconds duration) {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
    if (duration > std::chrono::nanoseconds::zero()) {
      now_ += std::chrono::duration_cast<SystemTime::duration>(duration);
    }
  });
}

ScopedFakeClock::~ScopedFakeClock() {
  set_clock_for_testing({});
  set_sleep_for_testing({});
}

SystemTime ScopedFakeClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ScopedFakeClock::advance(std::chrono::nanoseconds duration) {
  std::lock_guard lock(mutex_);
  now_ += std::chrono::duration_cast<SystemTime::duration>(duration);
}

void ScopedFakeClock::set(SystemTime time) {
  std::lock_guard lock(mutex_);
  now_ = time;
}

std::vector<std::chrono::nanoseconds> ScopedFakeClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace base
