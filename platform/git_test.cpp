#include "platform/git.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/utf8.h"
#include "tests/fake_gateway/fake_tools.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using fake_tools::ScopedEnv;
using fake_tools::ScopedPathPrefix;
using fake_tools::write_fake_command;
using test_support::TempDir;

// Runs the real git in `dir`; fails the test when it does not succeed.
std::string git(const std::filesystem::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  const base::RunResult r = base::run(args, {.timeout = 30s, .cwd = dir});
  EXPECT_TRUE(r.succeeded()) << r.stderr_text << r.error;
  return r.stdout_text;
}

TEST(GitShortCommit, ShortCommitOfARepositoryAndNothingOutsideOne) {
  TempDir repo("git_repo");
  (void)git(repo.path(), {"init", "-q"});
  (void)git(repo.path(), {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q",
                          "--allow-empty", "-m", "first"});
  const std::string want = base::strip(git(repo.path(), {"rev-parse", "--short", "HEAD"}));
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(git_short_commit(repo.path(), 10s), want);
  // A sub-folder of the working tree is still inside it.
  std::filesystem::create_directories(repo / "core");
  EXPECT_EQ(git_short_commit(repo / "core", 10s), want);

  TempDir plain("git_plain");  // the system temporary folder is no working tree
  EXPECT_EQ(git_short_commit(plain.path(), 10s), std::nullopt);
  EXPECT_EQ(git_short_commit(plain / "missing", 10s), std::nullopt);
  TempDir empty_repo("git_empty");  // a repository without commits has no HEAD
  (void)git(empty_repo.path(), {"init", "-q"});
  EXPECT_EQ(git_short_commit(empty_repo.path(), 10s), std::nullopt);
}

TEST(GitShortCommit, FakeGitOnPath) {
  struct Case {
    const char* what;
    fake_tools::Behaviour behaviour;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"prints the commit", {.out = "  1a2b3c4\n"}, "1a2b3c4"},
      {"exits 1", {.out = "1a2b3c4\n", .exit_code = 1}, std::nullopt},
      {"prints nothing", {.out = ""}, std::nullopt},
      {"prints only blanks", {.out = " \n\t\n"}, std::nullopt},
      {"prints a byte that is no UTF-8", {.out = "1a2\xff" "b3c\n"}, "1a2\xef\xbf\xbd" "b3c"},
      {"sleeps past the limit", {.out = "1a2b3c4\n", .sleep_seconds = 2}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir bin("git_bin");
    write_fake_command(bin.path(), "git", {{"*", c.behaviour}});
    ScopedPathPrefix path(bin.path());
    // The limit is shortened only for the stand-in that must overrun it, so
    // a slow start on a loaded machine does not fail the others.
    const auto limit = c.behaviour.sleep_seconds > 0 ? 300ms : 30s;
    EXPECT_EQ(git_short_commit(bin.path(), limit), c.want);
    const auto calls = fake_tools::recorded_calls(bin.path(), "git");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"rev-parse", "--short", "HEAD"}));
  }
}

TEST(GitShortCommit, NoGitOnPathGivesNothing) {
  TempDir empty("git_nopath");
  ScopedEnv path("PATH", empty.path().string());
  EXPECT_EQ(git_short_commit(empty.path(), 10s), std::nullopt);
}

TEST(SourceRoot, EnvironmentThenConfiguredFolderAndScopedReplacement) {
  {
    ScopedEnv env("OVIMEL_SOURCE_ROOT", std::nullopt);
    // Tests run in their own source folder, platform/, one below the root.
    EXPECT_EQ(std::filesystem::weakly_canonical(source_root()),
              std::filesystem::weakly_canonical(std::filesystem::current_path().parent_path()));
  }
  {
    ScopedEnv env("OVIMEL_SOURCE_ROOT", "");  // empty counts as unset
    EXPECT_FALSE(source_root().empty());
  }
  ScopedEnv env("OVIMEL_SOURCE_ROOT", "/srv/ovimel-src");
  EXPECT_EQ(source_root(), "/srv/ovimel-src");
  {
    ScopedSourceRoot scoped("/tmp/elsewhere");
    EXPECT_EQ(source_root(), "/tmp/elsewhere");
  }
  EXPECT_EQ(source_root(), "/srv/ovimel-src");
}

}  // namespace
}  // namespace platform
