#include "platform/fakes/fake_console.h"

#include <cmath>
#include <utility>

#include "base/errors.h"

namespace platform {
namespace {

void check_limit(double timeout_s) {
  if (std::isnan(timeout_s) || timeout_s < 0) throw base::ValueError("timeout must be non-negative");
}

}  // namespace

void FakeConsole::type_line(std::string line) { script_.push_back({Event::line, std::move(line)}); }
void FakeConsole::time_out() { script_.push_back({Event::time_out, ""}); }
void FakeConsole::interrupt_wait() { script_.push_back({Event::interrupt_wait, ""}); }
void FakeConsole::interrupt_read() { script_.push_back({Event::interrupt_read, ""}); }
void FakeConsole::unfinished_line() { script_.push_back({Event::unfinished_line, ""}); }
void FakeConsole::end_input() { script_.push_back({Event::end_input, ""}); }

void FakeConsole::fail_writes(std::string reason, int after) {
  write_failure_ = std::move(reason);
  writes_before_failure_ = writes_ + after;
}

void FakeConsole::write(std::string_view text) {
  if (writes_before_failure_ >= 0 && writes_ >= writes_before_failure_) {
    throw base::RuntimeError("cannot write standard output: " + write_failure_);
  }
  ++writes_;
  out_ += text;
}

void FakeConsole::press(std::u32string keys, std::chrono::nanoseconds after) {
  for (char32_t key : keys) keys_.push_back({key, start_ + after});
}

bool FakeConsole::wait_readable(double timeout_s) {
  check_limit(timeout_s);
  waits_.push_back(timeout_s);
  if (script_.empty()) return false;
  switch (script_.front().event) {
    case Event::time_out:
      script_.pop_front();
      return false;
    case Event::interrupt_wait:
      script_.pop_front();
      throw base::KeyboardInterrupt();
    default:
      return true;  // read_line takes the step
  }
}

Console::LineRead FakeConsole::read_line(double timeout_s) {
  check_limit(timeout_s);
  reads_.push_back(timeout_s);
  if (script_.empty()) return {"", false};
  Step step = std::move(script_.front());
  script_.pop_front();
  switch (step.event) {
    case Event::line:
      return {std::move(step.line), false};
    case Event::interrupt_read:
      throw base::KeyboardInterrupt();
    case Event::unfinished_line:
      return {"", true};
    default:
      return {"", false};
  }
}

bool FakeConsole::key_waiting() {
  ++key_polls_;
  return !keys_.empty() && keys_.front().at <= base::monotonic_now();
}

char32_t FakeConsole::take_key() {
  if (keys_.empty() || keys_.front().at > base::monotonic_now()) {
    throw base::RuntimeError("FakeConsole: no key press is waiting");
  }
  const char32_t key = keys_.front().key;
  keys_.pop_front();
  return key;
}

}  // namespace platform
