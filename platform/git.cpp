#include "platform/git.h"

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/errors.h"
#include "base/process.h"
#include "base/utf8.h"

#ifndef OVIMEL_SOURCE_DIR
#define OVIMEL_SOURCE_DIR ""
#endif

namespace platform {
namespace {

std::mutex& root_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::filesystem::path>& root_override() {
  static std::optional<std::filesystem::path> root;
  return root;
}

}  // namespace

std::optional<std::string> git_short_commit(const std::filesystem::path& dir, std::chrono::milliseconds timeout) {
  try {
    const base::RunResult r = base::run({"git", "rev-parse", "--short", "HEAD"}, {.timeout = timeout, .cwd = dir});
    if (!r.succeeded()) return std::nullopt;
    std::string commit = base::strip(r.stdout_text);
    if (commit.empty()) return std::nullopt;
    return commit;
  } catch (const base::Error&) {
    return std::nullopt;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::filesystem::path source_root() {
  {
    std::lock_guard lock(root_mutex());
    if (root_override()) return *root_override();
  }
  if (const char* env = std::getenv("OVIMEL_SOURCE_ROOT"); env != nullptr && *env != '\0') return env;
  return OVIMEL_SOURCE_DIR;
}

ScopedSourceRoot::ScopedSourceRoot(std::filesystem::path root) {
  std::lock_guard lock(root_mutex());
  previous_ = std::exchange(root_override(), std::move(root));
}

ScopedSourceRoot::~ScopedSourceRoot() {
  std::lock_guard lock(root_mutex());
  root_override() = std::move(previous_);
}

}  // namespace platform
