#include "platform/console.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

#include "base/errors.h"
#include "base/value_text.h"

#ifdef _WIN32
#include <conio.h>
#else
#include <pthread.h>
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include <ctime>
#endif

namespace platform {
namespace {

#ifndef _WIN32

volatile sig_atomic_t sigint_seen = 0;

extern "C" void note_sigint(int) { sigint_seen = 1; }

// Our SIGINT handling for one console call. SIGINT stays blocked except inside
// the pselect of wait(), which unblocks it atomically with the wait: an
// interrupt that comes just before the wait is delivered as the wait starts
// instead of going unnoticed for the whole limit. The previous handler goes
// back before the previous mask, so that a SIGINT arriving after the call's
// last look reaches the program's own handler.
class SigintScope {
 public:
  SigintScope() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
    wait_mask_ = old_mask_;
    sigaction(SIGINT, nullptr, &old_action_);
    // A process told to ignore SIGINT (started in the background, under
    // nohup) keeps ignoring it.
    if (!(old_action_.sa_flags & SA_SIGINFO) && old_action_.sa_handler == SIG_IGN) return;
    struct sigaction ours {};
    ours.sa_handler = note_sigint;
    sigemptyset(&ours.sa_mask);
    ours.sa_flags = 0;  // no SA_RESTART: the wait must return with EINTR
    sigint_seen = 0;
    sigaction(SIGINT, &ours, nullptr);
    installed_ = true;
    sigdelset(&wait_mask_, SIGINT);
  }
  ~SigintScope() {
    if (installed_) sigaction(SIGINT, &old_action_, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SigintScope(const SigintScope&) = delete;
  SigintScope& operator=(const SigintScope&) = delete;

  // True when SIGINT has arrived during the call: handled by our handler, or
  // still pending because it came while blocked (it is taken, so it does not
  // reach the previous handler as well).
  bool interrupted() const {
    if (!installed_) return false;
    if (sigint_seen) return true;
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGINT);
    const timespec zero{};
    return sigtimedwait(&only, nullptr, &zero) == SIGINT;
  }

  // Waits until `fd` is readable, for at most `limit` (none: no limit), with
  // SIGINT unblocked. Returns pselect's result; errno as pselect left it.
  int wait(int fd, const timespec* limit) const {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    return pselect(fd + 1, &readable, nullptr, nullptr, limit, &wait_mask_);
  }

 private:
  sigset_t old_mask_{};
  sigset_t wait_mask_{};
  struct sigaction old_action_ {};
  bool installed_ = false;
};

// Limits beyond this are waited on without a limit (a timespec cannot hold
// an infinite one); about 31 years.
constexpr double kUnlimitedSeconds = 1e9;

timespec to_timespec(std::chrono::nanoseconds left) {
  if (left < std::chrono::nanoseconds::zero()) left = std::chrono::nanoseconds::zero();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds.count());
  ts.tv_nsec = static_cast<long>((left - seconds).count());
  return ts;
}

[[noreturn]] void throw_read_error(int error) {
  throw base::RuntimeError("cannot read standard input: " + std::generic_category().message(error));
}

// The end of a limit in seconds on the steady clock, or none for a limit
// beyond kUnlimitedSeconds.
class Deadline {
 public:
  explicit Deadline(double timeout_s) {
    if (std::isnan(timeout_s) || timeout_s < 0) throw base::ValueError("timeout must be non-negative");
    unlimited_ = timeout_s > kUnlimitedSeconds;
    // The wait is a real one: its limit runs on the steady clock, not on the
    // replaceable clock of base/clock.h.
    end_ = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  std::chrono::duration<double>(unlimited_ ? 0.0 : timeout_s));
  }

  // True once a limited deadline has passed.
  bool passed() const { return !unlimited_ && std::chrono::steady_clock::now() >= end_; }

  // The time left, for pselect: null for no limit, zero once it has passed.
  const timespec* left() {
    if (unlimited_) return nullptr;
    left_ = to_timespec(end_ - std::chrono::steady_clock::now());
    return &left_;
  }

 private:
  bool unlimited_ = false;
  std::chrono::steady_clock::time_point end_;
  timespec left_{};
};

#endif

class DefaultConsole final : public Console {
 public:
  DefaultConsole(int input_fd, std::ostream& out) : fd_(input_fd), out_(out) {}

  void write(std::string_view text) override {
    out_.clear();
    errno = 0;
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    out_.flush();
    if (out_) return;
    const int error = errno;
    throw base::RuntimeError("cannot write standard output: " +
                             (error != 0 ? std::generic_category().message(error) : std::string("stream error")));
  }

#ifndef _WIN32
  bool wait_readable(double timeout_s) override {
    Deadline deadline(timeout_s);
    SigintScope sigint;
    for (;;) {
      if (sigint.interrupted()) throw base::KeyboardInterrupt();
      const int ready = sigint.wait(fd_, deadline.left());
      if (ready > 0) {
        if (sigint.interrupted()) throw base::KeyboardInterrupt();
        return true;
      }
      if (ready == 0) return false;
      const int error = errno;
      // Another signal's handler ran: wait again for the time left.
      if (error != EINTR) {
        throw base::RuntimeError("cannot wait for standard input: " + std::generic_category().message(error));
      }
    }
  }

  LineRead read_line(double timeout_s) override {
    Deadline deadline(timeout_s);
    SigintScope sigint;
    std::string line;
    // Input already waiting when the limit runs out is still taken (a limit
    // of zero reads a line typed ahead), but only so much of it: a source
    // that never stops sending and never ends its line cannot hold the call
    // past its limit.
    constexpr std::size_t kLateBytes = 64 * 1024;
    std::size_t late = 0;
    for (;;) {
      if (sigint.interrupted()) throw base::KeyboardInterrupt();
      if (deadline.passed() && ++late > kLateBytes) return {"", true};
      // Waiting first keeps the read itself from blocking with SIGINT held
      // back, and bounds a line that is slow to come (a pipe that sends part
      // of a line and stays open, a terminal line ended with Ctrl-D).
      const int ready = sigint.wait(fd_, deadline.left());
      if (ready == 0) return {"", true};
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw_read_error(errno);
      }
      char byte = 0;
      const ssize_t n = ::read(fd_, &byte, 1);
      if (n == 1) {
        line += byte;
        if (byte == '\n') return {std::move(line), false};
      } else if (n == 0) {
        return {std::move(line), false};
      } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        throw_read_error(errno);
      }
    }
  }

  bool key_waiting() override { throw base::RuntimeError("the console keyboard is only read on Windows"); }
  char32_t take_key() override { throw base::RuntimeError("the console keyboard is only read on Windows"); }
#else
  bool wait_readable(double) override {
    throw base::RuntimeError("waiting for standard input is not done on Windows");
  }
  LineRead read_line(double) override {
    throw base::RuntimeError("waiting for standard input is not done on Windows");
  }

  bool key_waiting() override { return _kbhit() != 0; }
  char32_t take_key() override { return static_cast<char32_t>(_getwch()); }
#endif

 private:
  int fd_;
  std::ostream& out_;
};

}  // namespace

ServiceSlot<Console>& console() {
  static ServiceSlot<Console> slot{"console"};
  static const bool installed = [] {
    slot.set(make_default_console());
    return true;
  }();
  (void)installed;
  return slot;
}

std::shared_ptr<Console> make_default_console(int input_fd) { return make_default_console(input_fd, std::cout); }

std::shared_ptr<Console> make_default_console(int input_fd, std::ostream& out) {
#ifndef _WIN32
  if (input_fd < 0 || input_fd >= FD_SETSIZE) {
    throw base::ValueError("console input descriptor " + base::value_text(input_fd) + " cannot be waited on");
  }
#endif
  return std::make_shared<DefaultConsole>(input_fd, out);
}

}  // namespace platform
