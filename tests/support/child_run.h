// Test support: runs a check in a forked child and brings back the text it
// returns, for checks that change the process for good (its user, its
// address-space limit) or may exhaust it. Header-only.
//
//   std::string outcome = test_support::run_in_child([&] { return std::string("done"); });
//   std::string read = test_support::run_with_memory_room(256 << 20, [&] { return try_the_read(); });
//
// No destructors or exit handlers of the test process run in the child. An
// exception that leaves the check comes back as "exception: <what>"; a child
// that dies or returns nothing comes back as "child ended without a result
// (status <n>)".
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <string_view>

namespace test_support {

namespace detail {

inline void write_all_to(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

template <class Check>
std::string result_of(Check& check) {
  try {
    return check();
  } catch (const std::exception& e) {
    return std::string("exception: ") + e.what();
  }
}

}  // namespace detail

// Runs `check` (returning std::string) in a forked child; what it returned.
template <class Check>
std::string run_in_child(Check&& check) {
  int fds[2];
  if (::pipe(fds) != 0) return std::string("cannot make a pipe: ") + std::strerror(errno);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::string("cannot fork: ") + std::strerror(errno);
  }
  if (pid == 0) {
    ::close(fds[0]);
    detail::write_all_to(fds[1], detail::result_of(check));
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got.empty() || !WIFEXITED(status)) return "child ended without a result (status " + std::to_string(status) + ")";
  return got;
}

// As run_in_child, with the child's address space limited to what this
// process holds now plus `room` bytes: an allocation past it fails there
// ("no limit" when the limit cannot be set).
template <class Check>
std::string run_with_memory_room(std::size_t room, Check&& check) {
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + room;
  return run_in_child([&]() -> std::string {
    const rlimit rl{limit, limit};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) return "no limit";
    return check();
  });
}

}  // namespace test_support
