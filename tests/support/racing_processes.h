// Test support: several forked processes doing one thing at the same moment,
// each result collected. Header-only; nothing outside tests includes it.
//
//   const std::vector<std::string> results = test_support::race_processes(10, [&](int i) {
//     return write_something(i)["status"].get<std::string>();
//   });
//   EXPECT_EQ(std::count(results.begin(), results.end(), "written"), 1);
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

namespace detail {

inline void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

inline std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace detail

// Forks `n` processes that wait at one gate, opened once all are started, and
// then run body(i) (i = 0..n-1); returns what each returned, in the order of
// i. An exception in a child comes back as "exception: <what>", a child that
// dies as "child died". Call it while the test runs on one thread (fork).
template <class Body>
std::vector<std::string> race_processes(int n, Body body) {
  int gate[2];
  if (::pipe(gate) != 0) throw std::runtime_error("cannot make a pipe");
  std::vector<pid_t> pids;
  std::vector<int> outputs;
  for (int i = 0; i < n; ++i) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("cannot make a pipe");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot fork");
    if (pid == 0) {
      ::close(gate[1]);
      ::close(out[0]);
      for (int fd : outputs) ::close(fd);
      char c = 0;
      while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
      }
      std::string result;
      try {
        result = body(i);
      } catch (const std::exception& e) {
        result = std::string("exception: ") + e.what();
      } catch (...) {
        result = "exception";
      }
      detail::write_all(out[1], result);
      ::_exit(0);  // no destructors: the parent's scratch folders stay
    }
    ::close(out[1]);
    pids.push_back(pid);
    outputs.push_back(out[0]);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // every child sees the end of the gate at once

  std::vector<std::string> results;
  for (int i = 0; i < n; ++i) {
    std::string text = detail::read_all(outputs[i]);
    ::close(outputs[i]);
    int status = 0;
    while (::waitpid(pids[i], &status, 0) < 0 && errno == EINTR) {
    }
    results.push_back(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::move(text) : "child died");
  }
  return results;
}

}  // namespace test_support
