#include "core/deadline_prompt/deadline_prompt.h"

#include <chrono>
#include <memory>
#include <ostream>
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

PromptAnswer ask_posix(platform::Console& console, double timeout) {
  if (!console.wait_readable(timeout)) return {"", true};
  platform::Console::LineRead read = console.read_line();
  if (read.interrupted) return {"", true};
  return {base::strip(read.line), false};
}

// A poll rather than a blocking read: the console keyboard offers no wait
// with a limit.
PromptAnswer ask_windows(platform::Console& console, double timeout) {
  std::ostream& out = console.out();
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
      out << '\n' << std::flush;
      return {base::from_code_points(typed), false};
    }
    if (key == kBackspace) {
      if (!typed.empty()) {
        typed.pop_back();
        out << "\b \b" << std::flush;
      }
    } else if (key == kCtrlC) {
      throw base::KeyboardInterrupt();
    } else {
      typed.push_back(key);
      out << base::encode(key) << std::flush;
    }
  }
  out << '\n' << std::flush;
  return {"", true};
}

}  // namespace

namespace detail {

PromptAnswer deadline_prompt_on(platform::Console& console, std::string_view prompt, double timeout, Branch branch) {
  console.out() << prompt << std::flush;
  return branch == Branch::windows ? ask_windows(console, timeout) : ask_posix(console, timeout);
}

}  // namespace detail

PromptAnswer deadline_prompt(std::string_view prompt, double timeout) {
  const std::shared_ptr<platform::Console> console = platform::console().get();
  return detail::deadline_prompt_on(*console, prompt, timeout, detail::kThisSystem);
}

}  // namespace core::deadline_prompt
