#include "platform/console.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "tests/support/pipe.h"

namespace platform {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

using test_support::Pipe;

// Blocks SIGINT and makes one pending, as a Ctrl-C typed while the program
// holds it back; puts the mask back at the end of the scope.
class PendingSigint {
 public:
  PendingSigint() {
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGINT);
    pthread_sigmask(SIG_BLOCK, &only, &before_);
    raise(SIGINT);
  }
  ~PendingSigint() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

 private:
  sigset_t before_{};
};

// Installs `handler` for `signal` without SA_RESTART for a scope.
class ScopedHandler {
 public:
  ScopedHandler(int signal, void (*handler)(int)) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal_, &action, &saved_);
  }
  ~ScopedHandler() { sigaction(signal_, &saved_, nullptr); }

 private:
  int signal_;
  struct sigaction saved_ {};
};

int sigint_calls = 0;
extern "C" void count_sigint(int) { ++sigint_calls; }
int alarm_calls = 0;
extern "C" void count_alarm(int) { ++alarm_calls; }

TEST(Console, DefaultInstalledFromTheStart) { EXPECT_TRUE(console().installed()); }

TEST(Console, InputDescriptorChecked) {
  EXPECT_THAT([] { (void)make_default_console(-1); },
              ThrowsMessage<base::ValueError>(StrEq("console input descriptor -1 cannot be waited on")));
  EXPECT_THROW((void)make_default_console(FD_SETSIZE), base::ValueError);
}

TEST(Console, LimitsAtTheEdges) {
  Pipe pipe;
  auto c = make_default_console(pipe.reader());
  EXPECT_FALSE(c->wait_readable(0));
  EXPECT_FALSE(c->wait_readable(1e-9));
  pipe.write("y\n");
  EXPECT_TRUE(c->wait_readable(std::numeric_limits<double>::infinity()));  // no limit
  EXPECT_TRUE(c->wait_readable(1e300));
  for (double bad : {-1e-9, -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_THAT([&] { (void)c->wait_readable(bad); },
                ThrowsMessage<base::ValueError>(StrEq("timeout must be non-negative")));
  }
}

TEST(Console, LineReadStopsAtItsLineFeed) {
  Pipe pipe;
  pipe.write("one\ntwo");
  std::ostringstream out;
  auto c = make_default_console(pipe.reader(), out);
  ASSERT_TRUE(c->wait_readable(0));
  EXPECT_EQ(c->read_line(0).line, "one\n");  // there in full: taken with a zero limit
  ASSERT_TRUE(c->wait_readable(0));
  // The rest is still in the pipe, not in a buffer of the first read.
  char rest[8] = {};
  EXPECT_EQ(::read(pipe.reader(), rest, sizeof rest), 3);
  EXPECT_STREQ(rest, "two");
}

// Ctrl-C while the line is read throws, as it does while waiting. The SIGINT
// is pending before the read starts.
TEST(Console, CtrlCWhileReadingThrows) {
  ScopedHandler program(SIGINT, count_sigint);
  sigint_calls = 0;
  Pipe pipe;
  pipe.write("ab");
  auto c = make_default_console(pipe.reader());
  ASSERT_TRUE(c->wait_readable(0));
  {
    PendingSigint ctrl_c;
    EXPECT_THROW((void)c->read_line(30), base::KeyboardInterrupt);
  }
  EXPECT_EQ(sigint_calls, 0);  // the console took it; the program's handler did not run
}

// A line begun but not finished within the limit is dropped: the writer sent
// "ab" and keeps the pipe open. The read waits for real, 50 ms.
TEST(Console, UnfinishedLineTimesOut) {
  Pipe pipe;
  pipe.write("ab");
  auto c = make_default_console(pipe.reader());
  const Console::LineRead read = c->read_line(0.05);
  EXPECT_TRUE(read.timed_out);
  EXPECT_EQ(read.line, "");
  pipe.write("c\n");
  EXPECT_EQ(c->read_line(0).line, "c\n");  // "ab" was taken and dropped
  for (double bad : {-1.0, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_THAT([&] { (void)c->read_line(bad); },
                ThrowsMessage<base::ValueError>(StrEq("timeout must be non-negative")));
  }
}

// A stream buffer that refuses everything, setting errno as a failing write()
// would (0 for none).
class RefusingBuffer : public std::streambuf {
 public:
  explicit RefusingBuffer(int error) : error_(error) {}

 protected:
  int_type overflow(int_type) override {
    errno = error_;
    return traits_type::eof();
  }
  std::streamsize xsputn(const char*, std::streamsize) override {
    errno = error_;
    return 0;
  }

 private:
  int error_;
};

TEST(Console, FailedWriteNamesItsReason) {
  const std::pair<int, std::string> cases[] = {
      {ENOSPC, "cannot write standard output: No space left on device"},
      {EBADF, "cannot write standard output: Bad file descriptor"},
      {0, "cannot write standard output: stream error"},
  };
  for (const auto& [error, message] : cases) {
    SCOPED_TRACE(message);
    RefusingBuffer refusing(error);
    std::ostream out(&refusing);
    auto c = make_default_console(0, out);
    EXPECT_THAT([&] { c->write("Save? "); }, ThrowsMessage<base::RuntimeError>(StrEq(message)));
    // Each write tries afresh: a stream that works again takes the next one,
    // whatever state an earlier failure left.
    std::stringbuf working;
    out.rdbuf(&working);
    out.setstate(std::ios::badbit);
    c->write("again");
    EXPECT_EQ(working.str(), "again");
  }
}

// The previous SIGINT disposition is back after every kind of return, and an
// ignored SIGINT stays ignored during the call.
TEST(Console, PreviousSigintDispositionRestored) {
  struct Case {
    const char* name;
    void (*handler)(int);
  };
  const Case cases[] = {{"program's handler", count_sigint}, {"default", SIG_DFL}, {"ignored", SIG_IGN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedHandler program(SIGINT, c.handler);
    Pipe pipe;
    auto console = make_default_console(pipe.reader());
    EXPECT_FALSE(console->wait_readable(0));  // time-out
    pipe.write("x\n");
    EXPECT_TRUE(console->wait_readable(0));
    EXPECT_EQ(console->read_line(5).line, "x\n");
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, c.handler);
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGINT));
  }
}

TEST(Console, IgnoredSigintDoesNotInterrupt) {
  ScopedHandler program(SIGINT, SIG_IGN);
  Pipe pipe;
  pipe.write("y\n");
  auto c = make_default_console(pipe.reader());
  PendingSigint ctrl_c;  // dropped when unblocked: SIGINT is ignored
  EXPECT_TRUE(c->wait_readable(0));
  EXPECT_EQ(c->read_line(5).line, "y\n");
}

// Another signal ends select() with EINTR; the wait goes on for the time
// left. This test waits for real (the limit itself is under test): an alarm
// after 5 ms inside a wait of 50 ms.
TEST(Console, OtherSignalWaitsOnForTheTimeLeft) {
  ScopedHandler alarm(SIGALRM, count_alarm);
  alarm_calls = 0;
  Pipe pipe;
  auto c = make_default_console(pipe.reader());
  itimerval once{};
  once.it_value.tv_usec = 5000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &once, nullptr), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c->wait_readable(0.05));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(alarm_calls, 1);
}

}  // namespace
}  // namespace platform
