// The git command line: the short commit of a working tree, and where the
// platform's own source tree is.
//
//   std::optional<std::string> c = platform::git_short_commit(platform::source_root(), 2s);
//   std::string shown = c.value_or("no-git");
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// `git rev-parse --short HEAD` run in `dir` (argv, no shell) within
// `timeout`: its standard output (undecodable bytes as U+FFFD) stripped of
// surrounding white space, or no value when git is missing, `dir` does not
// exist, git exits non-zero, the time limit passes, or the output is empty.
// Never throws for those; prints and logs nothing.
[[nodiscard]] std::optional<std::string> git_short_commit(const std::filesystem::path& dir,
                                                          std::chrono::milliseconds timeout);

// The root of the platform's source tree: OVIMEL_SOURCE_ROOT when set and not
// empty, else the source folder recorded when the project was configured.
[[nodiscard]] std::filesystem::path source_root();

// Replaces source_root() for the life of a scope (tests).
class ScopedSourceRoot {
 public:
  explicit ScopedSourceRoot(std::filesystem::path root);
  ~ScopedSourceRoot();
  ScopedSourceRoot(const ScopedSourceRoot&) = delete;
  ScopedSourceRoot& operator=(const ScopedSourceRoot&) = delete;

 private:
  std::optional<std::filesystem::path> previous_;
};

}  // namespace platform
