// A console for tests: scripted answers for the POSIX wait and read (lines,
// time-outs, interrupts, end of input), scripted key presses for the Windows
// keyboard calls (each waiting from a given moment of base::monotonic_now(),
// so a base::ScopedFakeClock drives them), and the output captured.
//
//   auto fake = std::make_shared<platform::FakeConsole>();
//   fake->type_line("  yes \n");
//   platform::ScopedService<platform::Console> use(platform::console(), fake);
//   ... code under test asks ...
//   EXPECT_EQ(fake->output(), "Save? ");
#pragma once

#include <chrono>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/console.h"

namespace platform {

class FakeConsole final : public Console {
 public:
  // Key presses are timed from the moment the fake is made.
  FakeConsole() : start_(base::monotonic_now()) {}

  // POSIX script, one entry per wait_readable call, used in order. With
  // nothing scripted a wait times out.
  // The user enters `line` (its line feed included where wanted): the wait
  // reports readable input and read_line returns `line`.
  void type_line(std::string line);
  // Nobody answers: the wait reports the limit passed.
  void time_out();
  // Ctrl-C while waiting: the wait throws base::KeyboardInterrupt.
  void interrupt_wait();
  // Input comes, then Ctrl-C while it is read: read_line reports an interrupt.
  void interrupt_read();
  // Input ends: the wait reports readable input and read_line returns "".
  void end_input();

  // Windows script: `keys` are pressed `after` the fake was made (on
  // base::monotonic_now()); zero means already waiting.
  void press(std::u32string keys, std::chrono::nanoseconds after = std::chrono::nanoseconds::zero());

  [[nodiscard]] std::string output() const { return out_.str(); }
  // Every limit passed to wait_readable, in order.
  [[nodiscard]] const std::vector<double>& waits() const { return waits_; }
  // How many times key_waiting was asked.
  [[nodiscard]] int key_polls() const { return key_polls_; }

  std::ostream& out() override { return out_; }
  // Throws base::ValueError "timeout must be non-negative" for a negative or
  // NaN limit, as the system's console does.
  bool wait_readable(double timeout_s) override;
  LineRead read_line() override;
  bool key_waiting() override;
  // Throws base::RuntimeError when no key press is waiting (the real call
  // would block for ever).
  char32_t take_key() override;

 private:
  enum class Event { line, time_out, interrupt_wait, interrupt_read, end_input };
  struct Step {
    Event event;
    std::string line;
  };
  struct Key {
    char32_t key;
    base::MonotonicTime at;
  };

  base::MonotonicTime start_;
  std::ostringstream out_;
  std::deque<Step> script_;
  std::deque<Key> keys_;
  std::vector<double> waits_;
  int key_polls_ = 0;
};

}  // namespace platform
