// The timed console prompt: puts one question on the console and waits a
// limited time for a one-line answer.
//
//   auto [answer, timed_out] = core::deadline_prompt::deadline_prompt("Save? [Y/n] ", 60);
//
// It talks to the console in platform::console() (the process's standard input
// and output unless a test installs another). Windows builds read the console
// keyboard themselves; every other system waits on standard input.
#pragma once

#include <string>
#include <string_view>

namespace platform {
class Console;
}

namespace core::deadline_prompt {

struct PromptAnswer {
  std::string answer;
  bool timed_out = false;

  bool operator==(const PromptAnswer&) const = default;
};

// Writes `prompt` unchanged (no line feed added), flushes, and waits at most
// `timeout` seconds for one line.
//
// POSIX: the limit bounds the whole call. When no input is readable within
// it, or a line begun is not finished within it (what was read of it is
// dropped), returns ("", true) and writes nothing more (the caller's next
// output continues the prompt's line); a limit of zero polls once and takes a
// line only if it is there in full. Otherwise returns the line with leading
// and trailing white space (Unicode, the line end included) removed, and
// false; end of input gives ("", false), or what came before it. The terminal
// echoes the typing. A keyboard interrupt at any moment, waiting or reading,
// throws base::KeyboardInterrupt. A negative or NaN `timeout` throws
// base::ValueError "timeout must be non-negative" after the prompt is written.
//
// Windows: reads key presses until Enter (carriage return or line feed),
// echoing each, with backspace removing the last character ("\b \b"), and
// returns the characters as typed (blanks kept) and false. The limit runs
// from the start and keys do not extend it; when it passes, writes a line
// feed and returns ("", true), dropping what was typed. Ctrl-C throws
// base::KeyboardInterrupt. While no key is waiting it sleeps 0.05 s per pass
// (base::sleep_for); a limit of zero, less, or NaN times out at once.
[[nodiscard]] PromptAnswer deadline_prompt(std::string_view prompt, double timeout);

namespace detail {

enum class Branch { posix, windows };

// The branch this build takes: windows on Windows, else posix.
#ifdef _WIN32
inline constexpr Branch kThisSystem = Branch::windows;
#else
inline constexpr Branch kThisSystem = Branch::posix;
#endif

// deadline_prompt on `console` with the given branch's algorithm, so that both
// algorithms run on every system against a fake console.
[[nodiscard]] PromptAnswer deadline_prompt_on(platform::Console& console, std::string_view prompt, double timeout,
                                              Branch branch);

}  // namespace detail
}  // namespace core::deadline_prompt
