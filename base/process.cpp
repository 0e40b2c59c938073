#include "base/process.h"

#include "base/errors.h"

namespace base {

RunResult run(const std::vector<std::string>&, const RunOptions&) {
  throw RuntimeError("base::run is not built yet");
}

std::optional<std::filesystem::path> find_executable(std::string_view, std::optional<std::string_view>) {
  return std::nullopt;
}

Environment current_environment() { return {}; }

DetachedResult start_detached(const std::vector<std::string>&, const DetachedOptions&) {
  throw RuntimeError("base::start_detached is not built yet");
}

bool process_alive(pid_t) { return false; }

}  // namespace base
