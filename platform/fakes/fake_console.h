// A console for tests: scripted answers for the POSIX wait and read (lines,
// time-outs, interrupts, end of input), scripted key presses for the Windows
// keyboard calls (each waiting from a given moment of base::monotonic_now(),
// so a base::ScopedFakeClock drives them), and the output captured (or
// writes that fail).
//
//   auto fake = std::make_shared<platform::FakeConsole>();
//   fake->type_line("  yes \n");
//   platform::ScopedService<platform::Console> use(platform::console(), fake);
//   ... code under test asks ...
//   EXPECT_EQ(fake->output(), "Save? ");
#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <string_view>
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
  // Input comes, then Ctrl-C while it is read: read_line throws
  // base::KeyboardInterrupt.
  void interrupt_read();
  // Input comes, but its line is not finished within the limit: read_line
  // reports timed_out.
  void unfinished_line();
  // Input ends: the wait reports readable input and read_line returns "".
  void end_input();

  // Windows script: `keys` are pressed `after` the fake was made (on
  // base::monotonic_now()); zero means already waiting.
  void press(std::u32string keys, std::chrono::nanoseconds after = std::chrono::nanoseconds::zero());

  // Writes after the first `after` fail: write throws base::RuntimeError
  // "cannot write standard output: <reason>" and the text is not kept.
  void fail_writes(std::string reason, int after = 0);

  [[nodiscard]] std::string output() const { return out_; }
  // Every limit passed to wait_readable, in order.
  [[nodiscard]] const std::vector<double>& waits() const { return waits_; }
  // Every limit passed to read_line, in order.
  [[nodiscard]] const std::vector<double>& reads() const { return reads_; }
  // How many times key_waiting was asked.
  [[nodiscard]] int key_polls() const { return key_polls_; }

  void write(std::string_view text) override;
  // Both throw base::ValueError "timeout must be non-negative" for a negative
  // or NaN limit, as the system's console does.
  bool wait_readable(double timeout_s) override;
  LineRead read_line(double timeout_s) override;
  bool key_waiting() override;
  // Throws base::RuntimeError when no key press is waiting (the real call
  // would block for ever).
  char32_t take_key() override;

 private:
  enum class Event { line, time_out, interrupt_wait, interrupt_read, unfinished_line, end_input };
  struct Step {
    Event event;
    std::string line;
  };
  struct Key {
    char32_t key;
    base::MonotonicTime at;
  };

  base::MonotonicTime start_;
  std::string out_;
  int writes_ = 0;
  int writes_before_failure_ = -1;  // none fail
  std::string write_failure_;
  std::deque<Step> script_;
  std::deque<Key> keys_;
  std::vector<double> waits_;
  std::vector<double> reads_;
  int key_polls_ = 0;
};

}  // namespace platform
