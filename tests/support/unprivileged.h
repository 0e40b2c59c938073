// Test support: runs a check as a user who is not root, so that permission
// checks are real also where the tests run as root (CI). Header-only.
//
//   test_support::TempDir dir("perm");
//   test_support::share_with_unprivileged_user(dir.path());
//   const test_support::UnprivilegedRun run = test_support::run_unprivileged([&] { return try_the_save(); });
//   if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
//   EXPECT_EQ(run.result, "...");
//
// As root the check runs in a forked child that gives up root for the user
// "nobody" (65534 when the system has no such entry): its groups dropped,
// then setgid and setuid. What the check returns comes back through a pipe.
// As any other user it runs plainly in this process.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace test_support {

struct UnprivilegedRun {
  std::string skipped;  // why the check could not run as such a user ("" when it ran)
  std::string result;   // what the check returned ("exception: <what>" when it threw)
};

struct UnprivilegedUser {
  uid_t uid;
  gid_t gid;
};

// The user a root test runs its checks as: "nobody", else 65534.
inline UnprivilegedUser unprivileged_user() {
  if (const passwd* entry = ::getpwnam("nobody"); entry != nullptr && entry->pw_uid != 0) {
    return {entry->pw_uid, entry->pw_gid};
  }
  return {65534, 65534};
}

// As root, gives `folder` and everything in it to the unprivileged user, so
// that it may make and rename files there as a user does in their own
// folders. Nothing otherwise (the folder is already the user's).
inline void share_with_unprivileged_user(const std::filesystem::path& folder) {
  if (::geteuid() != 0) return;
  const UnprivilegedUser user = unprivileged_user();
  (void)::lchown(folder.c_str(), user.uid, user.gid);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    (void)::lchown(entry.path().c_str(), user.uid, user.gid);
  }
}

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

// Runs `check` (returning std::string) as a user who is not root.
template <class Check>
UnprivilegedRun run_unprivileged(Check&& check) {
  if (::geteuid() != 0) return {"", detail::result_of(check)};
  int fds[2];
  if (::pipe(fds) != 0) return {std::string("cannot make a pipe: ") + std::strerror(errno), ""};
  const UnprivilegedUser user = unprivileged_user();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {std::string("cannot fork: ") + std::strerror(errno), ""};
  }
  if (pid == 0) {
    ::close(fds[0]);
    // One byte first: 'S' for a skip with its reason, 'R' for a result.
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) {
      detail::write_all_to(fds[1], std::string("Scannot become user ") + std::to_string(user.uid) + ": " +
                                       std::strerror(errno));
    } else {
      detail::write_all_to(fds[1], "R" + detail::result_of(check));
    }
    // No destructors or exit handlers of the test process run in the child.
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
  if (got.empty()) return {"", "child ended without a result (status " + std::to_string(status) + ")"};
  if (got[0] == 'S') return {got.substr(1), ""};
  return {"", got.substr(1)};
}

}  // namespace test_support
