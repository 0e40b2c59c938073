#include "core/deadline_prompt/deadline_prompt.h"

#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/errors.h"
#include "platform/console.h"
#include "platform/fakes/fake_console.h"
#include "tests/support/pipe.h"

namespace core::deadline_prompt {
namespace {

using namespace std::chrono_literals;
using detail::Branch;
using detail::deadline_prompt_on;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- POSIX algorithm, through the fake console ----

TEST(PosixBranch, Answers) {
  enum class Script { line, time_out, interrupt_read, end_input };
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
      {"Ctrl-C while the line is read", Script::interrupt_read, "", {"", true}},
      {"end of input", Script::end_input, "", {"", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FakeConsole console;
    switch (c.script) {
      case Script::line: console.type_line(c.line); break;
      case Script::time_out: console.time_out(); break;
      case Script::interrupt_read: console.interrupt_read(); break;
      case Script::end_input: console.end_input(); break;
    }
    EXPECT_EQ(deadline_prompt_on(console, "\n   Save? ", 60, Branch::posix), c.want);
    // The prompt only: the terminal echoes the typing, and a time-out adds nothing.
    EXPECT_EQ(console.output(), "\n   Save? ");
    EXPECT_THAT(console.waits(), ElementsAre(60.0));
  }
}

TEST(PosixBranch, InterruptWhileWaitingPassesToTheCaller) {
  platform::FakeConsole console;
  console.interrupt_wait();
  EXPECT_THROW((void)deadline_prompt_on(console, "Q? ", 5, Branch::posix), base::KeyboardInterrupt);
  EXPECT_EQ(console.output(), "Q? ");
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

}  // namespace
}  // namespace core::deadline_prompt
