// Test support: runs a check as a user who is not root, so that permission
// checks are real also where the tests run as root (CI). Header-only.
//
//   test_support::TempDir dir("perm");
//   test_support::share_with_unprivileged_user(dir.path());
//   const test_support::UnprivilegedRun run = test_support::run_unprivileged([&] { return try_the_save(); });
//   if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
//   EXPECT_EQ(run.result, "...");
//
// As root the check runs in a forked child (child_run.h) that gives up root
// for the user "nobody" (65534 when the system has no such entry): its groups
// dropped, then setgid and setuid.
// As any other user it runs plainly in this process.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/child_run.h"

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

// Runs `check` (returning std::string) as a user who is not root.
template <class Check>
UnprivilegedRun run_unprivileged(Check&& check) {
  if (::geteuid() != 0) return {"", detail::result_of(check)};
  const UnprivilegedUser user = unprivileged_user();
  // One byte first: 'S' for a skip with its reason, 'R' for a result.
  const std::string got = run_in_child([&]() -> std::string {
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) {
      return "Scannot become user " + std::to_string(user.uid) + ": " + std::strerror(errno);
    }
    return "R" + detail::result_of(check);
  });
  if (got.starts_with("S")) return {got.substr(1), ""};
  if (got.starts_with("R")) return {"", got.substr(1)};
  // No child could be made: skipped; one that ended without a result: failed.
  if (got.starts_with("cannot make a pipe") || got.starts_with("cannot fork")) return {got, ""};
  return {"", got};
}

}  // namespace test_support
