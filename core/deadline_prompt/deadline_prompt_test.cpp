#include "core/deadline_prompt/deadline_prompt.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/errors.h"
#include "platform/console.h"
#include "platform/fakes/fake_console.h"
#include "tests/support/pipe.h"

namespace core::deadline_prompt {

void PrintTo(const PromptAnswer& reply, std::ostream* os) {
  *os << "(\"" << reply.answer << "\", " << (reply.timed_out ? "true" : "false") << ")";
}

namespace {

using namespace std::chrono_literals;
using detail::Branch;
using detail::deadline_prompt_on;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- POSIX algorithm, through the fake console ----

TEST(PosixBranch, Answers) {
  enum class Script { line, time_out, unfinished_line, end_input };
  struct Case {
    const char* name;
    Script script;
    std::string line;
    PromptAnswer want;
  };
  const Case cases[] = {
      {"blanks and line end removed", Script::line, "  yes \n", {"yes", false}},
      {"Enter on an empty line", Script::line, "\n", {"", false}},
      {"Unicode blanks and CR LF removed", Script::line, "\u00a0no\u3000\r\n", {"no", false}},
      {"last line without a line feed", Script::line, "y", {"y", false}},
      {"nobody answers", Script::time_out, "", {"", true}},
      {"a line not finished in time", Script::unfinished_line, "", {"", true}},
      {"end of input", Script::end_input, "", {"", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FakeConsole console;
    switch (c.script) {
      case Script::line: console.type_line(c.line); break;
      case Script::time_out: console.time_out(); break;
      case Script::unfinished_line: console.unfinished_line(); break;
      case Script::end_input: console.end_input(); break;
    }
    EXPECT_EQ(deadline_prompt_on(console, "\n   Save? ", 60, Branch::posix), c.want);
    // The prompt only: the terminal echoes the typing, and a time-out adds nothing.
    EXPECT_EQ(console.output(), "\n   Save? ");
    EXPECT_THAT(console.waits(), ElementsAre(60.0));
    // The read gets what is left of the same limit.
    if (c.script != Script::time_out) {
      ASSERT_THAT(console.reads(), SizeIs(1));
      EXPECT_LE(console.reads()[0], 60.0);
      EXPECT_GT(console.reads()[0], 30.0);
    }
  }
}

TEST(PosixBranch, InterruptPassesToTheCaller) {
  for (bool while_reading : {false, true}) {
    SCOPED_TRACE(while_reading ? "while the line is read" : "while waiting");
    platform::FakeConsole console;
    if (while_reading) {
      console.interrupt_read();
    } else {
      console.interrupt_wait();
    }
    EXPECT_THROW((void)deadline_prompt_on(console, "Q? ", 5, Branch::posix), base::KeyboardInterrupt);
    EXPECT_EQ(console.output(), "Q? ");
  }
}

// Nothing is waited for or read once a write has failed, and the failure
// reaches the caller.
TEST(DeadlinePrompt, FailedWritePassesToTheCaller) {
  struct Case {
    const char* name;
    Branch branch;
    int good_writes;  // before the failing one
    std::u32string keys;
    std::string written;
  };
  const Case cases[] = {
      {"POSIX prompt", Branch::posix, 0, U"", ""},
      {"Windows prompt", Branch::windows, 0, U"y\r", ""},
      {"Windows echo", Branch::windows, 1, U"y\r", "Q? "},
      {"Windows line feed after Enter", Branch::windows, 2, U"y\r", "Q? y"},
      {"Windows line feed after the limit", Branch::windows, 1, U"", "Q? "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ScopedFakeClock clock;
    platform::FakeConsole console;
    console.type_line("y\n");
    console.press(c.keys);
    console.fail_writes("Bad file descriptor", c.good_writes);
    EXPECT_THAT([&] { (void)deadline_prompt_on(console, "Q? ", 1, c.branch); },
                ThrowsMessage<base::RuntimeError>(StrEq("cannot write standard output: Bad file descriptor")));
    EXPECT_EQ(console.output(), c.written);
    EXPECT_THAT(console.waits(), IsEmpty());
  }
}

TEST(DeadlinePrompt, UsesTheInstalledConsole) {
  auto fake = std::make_shared<platform::FakeConsole>();
  fake->type_line(" n\n");
  platform::ScopedService<platform::Console> use(platform::console(), fake);
  EXPECT_EQ(deadline_prompt("Q? ", 0.5), (PromptAnswer{"n", false}));
  EXPECT_EQ(fake->output(), "Q? ");
  EXPECT_THAT(fake->waits(), ElementsAre(0.5));
}

// ---- Windows algorithm, through the fake console and a fake clock ----

TEST(WindowsBranch, Keys) {
  struct Case {
    const char* name;
    std::u32string keys;
    std::chrono::nanoseconds at;  // when the keys are pressed
    double timeout;
    PromptAnswer want;
    std::string echo;  // written after the prompt
    std::size_t sleeps;
  };
  const Case cases[] = {
      {"Enter ends, blanks kept", U"  yes \r", 0ns, 60, {"  yes ", false}, "  yes \n", 0},
      {"line feed ends like Enter", U"ok\n", 0ns, 60, {"ok", false}, "ok\n", 0},
      {"Enter on an empty answer", U"\r", 0ns, 60, {"", false}, "\n", 0},
      {"backspace on an empty answer writes nothing", U"\bok\r", 0ns, 60, {"ok", false}, "ok\n", 0},
      {"backspace after two letters", U"ab\b\r", 0ns, 60, {"a", false}, "ab\b \b\n", 0},
      {"non-ASCII echoed as UTF-8", U"\u00e9\u2014\r", 0ns, 60, {"\u00e9\u2014", false}, "\u00e9\u2014\n", 0},
      {"keys come later", U"y\r", 1s, 60, {"y", false}, "y\n", 20},
      {"nobody types", U"", 0ns, 1, {"", true}, "\n", 20},
      {"typed without Enter until the deadline", U"ab", 0ns, 60, {"", true}, "ab\n", 1200},
      {"Enter after the deadline", U"\r", 2s, 1, {"", true}, "\n", 20},
      {"zero limit times out at once", U"y\r", 0ns, 0, {"", true}, "\n", 0},
      {"negative limit times out at once", U"y\r", 0ns, -1, {"", true}, "\n", 0},
      {"NaN limit times out at once", U"y\r", 0ns, kNaN, {"", true}, "\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ScopedFakeClock clock;
    platform::FakeConsole console;
    console.press(c.keys, c.at);
    EXPECT_EQ(deadline_prompt_on(console, "Q? ", c.timeout, Branch::windows), c.want);
    EXPECT_EQ(console.output(), "Q? " + c.echo);
    EXPECT_THAT(clock.sleeps(), SizeIs(c.sleeps));
    EXPECT_THAT(clock.sleeps(), Each(std::chrono::nanoseconds(50ms)));
    EXPECT_THAT(console.waits(), IsEmpty());
  }
}

TEST(WindowsBranch, QueuedKeysTakenWithoutSleeping) {
  base::ScopedFakeClock clock;
  platform::FakeConsole console;
  console.press(U"ab", 0ns);
  console.press(U"c\r", 100ms);
  EXPECT_EQ(deadline_prompt_on(console, "", 60, Branch::windows), (PromptAnswer{"abc", false}));
  // One look per key, two empty looks until 0.1 s, then one per key again.
  EXPECT_THAT(clock.sleeps(), SizeIs(2));
  EXPECT_EQ(console.key_polls(), 6);
}

TEST(WindowsBranch, CtrlCPassesToTheCaller) {
  base::ScopedFakeClock clock;
  platform::FakeConsole console;
  console.press(U"a\x03" U"b\r");
  EXPECT_THROW((void)deadline_prompt_on(console, "Q? ", 60, Branch::windows), base::KeyboardInterrupt);
  EXPECT_EQ(console.output(), "Q? a");
}

// ---- POSIX branch on the system's console: a pipe and a terminal ----

using test_support::Pipe;

class Terminal {
 public:
  Terminal() { EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
  ~Terminal() {
    ::close(slave_);
    ::close(master_);
  }
  int slave() const { return slave_; }
  // Typed on the keyboard: the terminal's line discipline sees it.
  void type(std::string_view text) { EXPECT_EQ(::write(master_, text.data(), text.size()), ssize_t(text.size())); }

 private:
  int master_ = -1;
  int slave_ = -1;
};

struct SystemConsoleCase {
  const char* name;
  std::string input;
  bool end_input;
  double timeout;
  PromptAnswer want;
};

// Every case writes only the prompt: the terminal, not the prompt, echoes.
void expect_answers(const SystemConsoleCase& c, int fd, std::ostringstream& out) {
  platform::ScopedService<platform::Console> use(platform::console(), platform::make_default_console(fd, out));
  EXPECT_EQ(deadline_prompt("Save? ", c.timeout), c.want);
  EXPECT_EQ(out.str(), "Save? ");
}

TEST(SystemConsole, ThroughAPipe) {
  const SystemConsoleCase cases[] = {
      {"answer stripped", "  yes \n", false, 5, {"yes", false}},
      {"a line already waiting is read with a zero limit", "n\n", false, 0, {"n", false}},
      {"time-out writes nothing", "", false, 0, {"", true}},
      {"end of input", "", true, 5, {"", false}},
      {"last line without a line feed", "y", true, 5, {"y", false}},
  };
  for (const SystemConsoleCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    pipe.write(c.input);
    if (c.end_input) pipe.close_writer();
    std::ostringstream out;
    expect_answers(c, pipe.reader(), out);
  }
}

TEST(SystemConsole, ThroughATerminal) {
  const SystemConsoleCase cases[] = {
      {"answer stripped", "  yes \n", false, 5, {"yes", false}},
      {"time-out writes nothing", "", false, 0, {"", true}},
      {"a line not yet ended is no answer", "ye", false, 0, {"", true}},
      {"Ctrl-D on an empty line ends input", "\x04", false, 5, {"", false}},
  };
  for (const SystemConsoleCase& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal terminal;
    terminal.type(c.input);
    std::ostringstream out;
    expect_answers(c, terminal.slave(), out);
  }
}

TEST(SystemConsole, OneLineTakenAtATime) {
  Pipe pipe;
  pipe.write("first\nsecond\n");
  std::ostringstream out;
  platform::ScopedService<platform::Console> use(platform::console(), platform::make_default_console(pipe.reader(), out));
  EXPECT_EQ(deadline_prompt("", 5), (PromptAnswer{"first", false}));
  EXPECT_EQ(deadline_prompt("", 5), (PromptAnswer{"second", false}));
  EXPECT_EQ(deadline_prompt("", 0), (PromptAnswer{"", true}));
}

// select() cannot take these limits; the prompt is on the screen already.
TEST(SystemConsole, NegativeOrNaNLimitRefusedAfterThePrompt) {
  for (double limit : {-1.0, -0.001, kNaN}) {
    Pipe pipe;
    pipe.write("y\n");
    std::ostringstream out;
    platform::ScopedService<platform::Console> use(platform::console(),
                                                   platform::make_default_console(pipe.reader(), out));
    EXPECT_THAT([&] { (void)deadline_prompt("Save? ", limit); },
                ThrowsMessage<base::ValueError>(StrEq("timeout must be non-negative")));
    EXPECT_EQ(out.str(), "Save? ");
  }
}

int test_handler_calls = 0;
extern "C" void count_test_sigint(int) { ++test_handler_calls; }

// Ctrl-C while waiting: made pending before the call (SIGINT blocked), so it
// arrives as the wait starts, without any real waiting.
TEST(SystemConsole, CtrlCWhileWaitingThrowsAndTheOldHandlerIsBack) {
  struct sigaction mine {};
  mine.sa_handler = count_test_sigint;
  sigemptyset(&mine.sa_mask);
  mine.sa_flags = SA_RESTART;
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGINT, &mine, &saved), 0);
  sigset_t only_int, before;
  sigemptyset(&only_int);
  sigaddset(&only_int, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &only_int, &before), 0);
  ASSERT_EQ(raise(SIGINT), 0);
  test_handler_calls = 0;

  Pipe pipe;
  std::ostringstream out;
  {
    platform::ScopedService<platform::Console> use(platform::console(),
                                                   platform::make_default_console(pipe.reader(), out));
    EXPECT_THROW((void)deadline_prompt("Save? ", 30), base::KeyboardInterrupt);
  }
  EXPECT_EQ(out.str(), "Save? ");

  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, &count_test_sigint);
  EXPECT_EQ(now.sa_flags & SA_RESTART, SA_RESTART);
  sigset_t mask, pending;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_TRUE(sigismember(&mask, SIGINT));  // still blocked, as the test had it
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGINT));  // taken by the prompt, not left over
  EXPECT_EQ(test_handler_calls, 0);

  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  sigaction(SIGINT, &saved, nullptr);
}

// A writer that sends part of a line and keeps the pipe open for longer than
// the limit: the call ends at the limit, the partial line dropped. (Were the
// read unbounded it would wait for the writer to close, then answer "n".)
TEST(SystemConsole, PartLineOnAnOpenPipeTimesOut) {
  Pipe pipe;
  pipe.write("n");
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::thread writer([&] {
    std::unique_lock lock(mutex);
    done_cv.wait_for(lock, 8s, [&] { return done; });
    pipe.close_writer();
  });
  std::ostringstream out;
  PromptAnswer answer;
  {
    platform::ScopedService<platform::Console> use(platform::console(),
                                                   platform::make_default_console(pipe.reader(), out));
    answer = deadline_prompt("Save? ", 1);
  }
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  done_cv.notify_one();
  writer.join();
  EXPECT_EQ(answer, (PromptAnswer{"", true}));
  EXPECT_EQ(out.str(), "Save? ");
}

// A source that never stops sending and never ends its line: the call still
// ends soon after its limit, timed out (it once read on for as long as the
// source kept sending).
TEST(SystemConsole, EndlessLineTimesOut) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(fds[0]);
    const std::string chunk(4096, 'y');
    for (;;) {
      if (::write(fds[1], chunk.data(), chunk.size()) < 0) ::_exit(0);
    }
  }
  ::close(fds[1]);
  std::ostringstream out;
  PromptAnswer answer;
  {
    platform::ScopedService<platform::Console> use(platform::console(),
                                                   platform::make_default_console(fds[0], out));
    answer = deadline_prompt("Save? ", 1);
  }
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  ::close(fds[0]);
  EXPECT_EQ(answer, (PromptAnswer{"", true}));
}

// ---- POSIX branch in a child process: a real terminal, a closed output ----

// How a child's prompt ended, as it reports it through a pipe: "answer '<a>'"
// or "timed out", "KeyboardInterrupt", or "<error kind>: <message>".
std::string outcome_of(double timeout) {
  try {
    const PromptAnswer reply = deadline_prompt("Save? ", timeout);
    return reply.timed_out ? "timed out" : "answer '" + reply.answer + "'";
  } catch (const base::KeyboardInterrupt&) {
    return "KeyboardInterrupt";
  } catch (const base::RuntimeError& e) {
    return std::string("RuntimeError: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

[[noreturn]] void report_and_exit(int fd, const std::string& outcome) {
  (void)!::write(fd, outcome.data(), outcome.size());
  ::_exit(0);
}

// Appends to `seen` what `fd` gives within `limit`; false when nothing came.
bool read_some(int fd, std::string& seen, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char buffer[256];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  seen.append(buffer, static_cast<std::size_t>(n));
  return true;
}

// Waits for the child (killing it after a generous bound, so a prompt that
// never returns fails the test instead of hanging it) and gives its report,
// or how it ended without one. `terminal` is drained meanwhile (-1: none).
std::string finish_child(pid_t pid, int report_fd, int terminal) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return "still waiting after 20 s";
    }
    std::string echo;
    if (terminal < 0 || !read_some(terminal, echo, 20ms)) std::this_thread::sleep_for(20ms);
  }
  std::string report;
  while (read_some(report_fd, report, 0ms)) {
  }
  if (!report.empty()) return report;
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exited " + std::to_string(WEXITSTATUS(status)) + " without a report";
}

// The prompt on a real terminal: a child runs it with the terminal as its
// controlling terminal and standard input and output; the test types on the
// other side. The interrupt character (Ctrl-C) makes the terminal send
// SIGINT; Ctrl-D after "no" hands "no" over without a line end.
TEST(SystemConsole, OnARealTerminal) {
  struct Case {
    const char* name;
    const char* typed;
    bool ctrl_c;  // typed a moment after `typed`
    double timeout;
    std::string want;
  };
  const Case cases[] = {
      {"an answer", "n\n", false, 3, "answer 'n'"},
      {"Ctrl-C while waiting", "", true, 3, "KeyboardInterrupt"},
      {"Ctrl-C after \"no\" and Ctrl-D", "no\x04", true, 3, "KeyboardInterrupt"},
      {"\"no\" and Ctrl-D, no Enter, until the limit", "no\x04", false, 1, "timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    std::fflush(nullptr);  // nothing of ours is written twice by the child
    int terminal = -1;
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(report[0]);
      platform::ScopedService<platform::Console> use(platform::console(), platform::make_default_console());
      report_and_exit(report[1], outcome_of(c.timeout));
    }
    ::close(report[1]);
    // Type only once the question is on the screen.
    std::string screen;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (screen.find("Save? ") == std::string::npos && std::chrono::steady_clock::now() < give_up) {
      if (!read_some(terminal, screen, 100ms)) std::this_thread::sleep_for(10ms);
    }
    EXPECT_THAT(screen, HasSubstr("Save? "));
    auto type = [&](std::string_view keys) {
      EXPECT_EQ(::write(terminal, keys.data(), keys.size()), ssize_t(keys.size()));
    };
    type(c.typed);
    if (c.ctrl_c) {
      // Time for the child to take what was typed and wait for the rest.
      std::this_thread::sleep_for(500ms);
      type("\x03");
    }
    EXPECT_EQ(finish_child(pid, report[0], terminal), c.want);
    ::close(report[0]);
    ::close(terminal);
  }
}

// With standard output closed the prompt cannot be shown: the failure is the
// caller's to see, and no answer is taken.
TEST(SystemConsole, ClosedStandardOutput) {
  Pipe input;
  input.write("y\n");
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    ::close(STDOUT_FILENO);
    platform::ScopedService<platform::Console> use(platform::console(),
                                                   platform::make_default_console(input.reader()));
    report_and_exit(report[1], outcome_of(5));
  }
  ::close(report[1]);
  EXPECT_EQ(finish_child(pid, report[0], -1), "RuntimeError: cannot write standard output: Bad file descriptor");
  ::close(report[0]);
}

}  // namespace
}  // namespace core::deadline_prompt
