// The console: standard output, and the two ways of taking a typed answer:
// on POSIX systems waiting for input to become readable and reading one line,
// on Windows the console keyboard (is a key waiting, take one key).
//
// The default sits in `console()` from the start: the process's standard
// input (or the descriptor given) and std::cout. Tests bind a pipe or a
// terminal with make_default_console(fd, out), or install a FakeConsole.
//
//   platform::Console& c = *platform::console().get();
//   c.write("Continue? ");
//   if (c.wait_readable(60.0)) std::string line = c.read_line(60.0).line;
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "platform/service.h"

namespace platform {

class Console {
 public:
  // One line as read_line took it.
  struct LineRead {
    // The bytes up to and including the line feed; without one at end of
    // input; "" at end of input or after the limit.
    std::string line;
    // The limit passed before the line was complete; what had been read of
    // it is dropped.
    bool timed_out = false;
  };

  virtual ~Console() = default;

  // Writes `text` to standard output and flushes it. Throws
  // base::RuntimeError "cannot write standard output: <reason>" when the
  // text cannot be written (standard output closed, a full disk, a pipe
  // whose reader has gone).
  virtual void write(std::string_view text) = 0;

  // POSIX: waits at most `timeout_s` seconds until a line can be read
  // (readable input, end of input included). True when readable, false when
  // the limit passed; a limit of zero polls once; an infinite limit waits
  // without one. Throws base::ValueError "timeout must be non-negative" for a
  // negative or NaN limit, and base::KeyboardInterrupt when SIGINT arrives
  // while waiting. Other signals do not end the wait: it goes on for the time
  // left.
  [[nodiscard]] virtual bool wait_readable(double timeout_s) = 0;

  // POSIX: reads one line within `timeout_s` seconds, taking nothing beyond
  // its line feed, so that what follows stays for the next reader. Returns
  // when the line is complete or input ends; when the limit passes first,
  // reports timed_out. Input already waiting is read whatever the limit, so
  // a limit of zero takes a line that is there in full. Throws the same
  // ValueError as wait_readable for a negative or NaN limit, and
  // base::KeyboardInterrupt when SIGINT arrives while reading.
  [[nodiscard]] virtual LineRead read_line(double timeout_s) = 0;

  // Windows: true when a key press is waiting (kbhit).
  [[nodiscard]] virtual bool key_waiting() = 0;
  // Windows: takes one key press as a character, without echo (getwch);
  // blocks until there is one.
  [[nodiscard]] virtual char32_t take_key() = 0;
};

// The slot of the component "console". The default console
// (make_default_console()) is installed from the start.
[[nodiscard]] ServiceSlot<Console>& console();

// The system's console: output to `out`; on POSIX input from the descriptor
// `input_fd` (not owned, not closed). The POSIX wait is a pselect on that
// descriptor and a line is read byte by byte (buffered reading would hide
// waiting input from the wait), each byte after a pselect with the time
// left. For each wait and each read it installs its own SIGINT handler
// without SA_RESTART (left alone while SIGINT is ignored) and keeps SIGINT
// blocked outside the pselect itself, so that an interrupt arriving at any
// moment of the call is seen; the previous handler and signal mask are back
// on every path when the call returns. A failed read throws
// base::RuntimeError "cannot read standard input: <reason>"; a failed write
// names errno's text as the reason (each write starts with the stream's
// error state cleared, so the reason is this write's own).
// On Windows the keyboard calls are the console's; elsewhere they throw
// base::RuntimeError, as the POSIX calls do on Windows.
// Throws base::ValueError when `input_fd` cannot be waited on (negative, or
// at or above FD_SETSIZE).
[[nodiscard]] std::shared_ptr<Console> make_default_console(int input_fd = 0);
[[nodiscard]] std::shared_ptr<Console> make_default_console(int input_fd, std::ostream& out);

}  // namespace platform
