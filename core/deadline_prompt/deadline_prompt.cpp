#include "core/deadline_prompt/deadline_prompt.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/errors.h"
#include "base/utf8.h"
#include "platform/console.h"

namespace core::deadline_prompt {
namespace {

using namespace std::chrono_literals;

constexpr char32_t kCtrlC = 3;
constexpr char32_t kBackspace = 8;
constexpr char32_t kLineFeed = 10;
constexpr char32_t kCarriageReturn = 13;

// The pause between two looks at the keyboard while no key is waiting.
constexpr auto kKeyPoll = 50ms;

// The limit covers the whole call, the read of the line included: a line
// begun but not finished in time (a pipe that sends "n" and stays open, a
// terminal line ended with Ctrl-D instead of Enter) is dropped and the call
// times out. The time is the real one, as the console's wait measures it.
PromptAnswer ask_posix(platform::Console& console, double timeout) {
  const auto start = std::chrono::steady_clock::now();
  if (!console.wait_readable(timeout)) return {"", true};
  const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const platform::Console::LineRead read = console.read_line(std::max(0.0, timeout - spent));
  if (read.timed_out) return {"", true};
  return {base::strip(read.line), false};
}

// A poll rather than a blocking read: the console keyboard offers no wait
// with a limit.
PromptAnswer ask_windows(platform::Console& console, double timeout) {
  const base::MonotonicTime start = base::monotonic_now();
  // Compared as seconds in a double, so that NaN and infinite limits need no
  // conversion: NaN times out at once, infinity never.
  auto before_deadline = [&] {
    return std::chrono::duration<double>(base::monotonic_now() - start).count() < timeout;
  };
  std::u32string typed;
  while (before_deadline()) {
    if (!console.key_waiting()) {
      base::sleep_for(kKeyPoll);
      continue;
    }
    const char32_t key = console.take_key();
    if (key == kCarriageReturn || key == kLineFeed) {
      console.write("\n");
      return {base::from_code_points(typed), false};
    }
    if (key == kBackspace) {
      if (!typed.empty()) {
        typed.pop_back();
        console.write("\b \b");
      }
    } else if (key == kCtrlC) {
      throw base::KeyboardInterrupt();
    } else {
      typed.push_back(key);
      console.write(base::encode(key));
    }
  }
  console.write("\n");
  return {"", true};
}

}  // namespace

namespace detail {

PromptAnswer deadline_prompt_on(platform::Console& console, std::string_view prompt, double timeout, Branch branch) {
  console.write(prompt);
  return branch == Branch::windows ? ask_windows(console, timeout) : ask_posix(console, timeout);
}

}  // namespace detail

PromptAnswer deadline_prompt(std::string_view prompt, double timeout) {
  const std::shared_ptr<platform::Console> console = platform::console().get();
  return detail::deadline_prompt_on(*console, prompt, timeout, detail::kThisSystem);
}

}  // namespace core::deadline_prompt
