#include "platform/paths.h"

#include <cstdlib>
#include <mutex>
#include <utility>

namespace platform {
namespace {

std::mutex& home_mutex() {
  static std::mutex m;
  return m;
}

std::optional<std::filesystem::path>& home_override() {
  static std::optional<std::filesystem::path> home;
  return home;
}

}  // namespace

std::filesystem::path ovimel_home() {
  {
    std::lock_guard lock(home_mutex());
    if (home_override()) return *home_override();
  }
  const char* home = std::getenv("OVIMEL_HOME");
  if (home && *home) return std::filesystem::path(home);
  const char* user_home = std::getenv("HOME");
  if (user_home && *user_home) return std::filesystem::path(user_home) / ".ovimel";
  return std::filesystem::current_path() / ".ovimel";
}

ScopedOvimelHome::ScopedOvimelHome(std::filesystem::path home) {
  std::lock_guard lock(home_mutex());
  previous_ = std::exchange(home_override(), std::move(home));
}

ScopedOvimelHome::~ScopedOvimelHome() {
  std::lock_guard lock(home_mutex());
  home_override() = std::move(previous_);
}

}  // namespace platform
