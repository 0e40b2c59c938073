#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/path_parts.h"
#include "base/value_text.h"
#include "platform/run_store.h"

namespace platform {
namespace {

// A solver text or stamp becomes a folder name: anything that could climb
// out of `simulation_runs/` or name a deeper folder is refused.
void check_folder_name(std::string_view what, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    throw base::ValueError(std::string(what) + " must be one plain folder name, not " + base::literal_form(name));
  }
}

class DefaultRunStore final : public RunStore {
 public:
  std::filesystem::path run_dir(const std::filesystem::path& product_dir, const std::string& solver,
                                const std::string& timestamp) override {
    check_folder_name("solver", solver);
    check_folder_name("timestamp", timestamp);
    const std::filesystem::path dir =
        base::normalize((product_dir / "simulation_runs" / solver / timestamp).string());
    std::filesystem::create_directories(dir);
    return dir;
  }
};

}  // namespace

ServiceSlot<RunStore>& run_store() {
  static ServiceSlot<RunStore>& slot = []() -> ServiceSlot<RunStore>& {
    static ServiceSlot<RunStore> s{"run_store"};
    s.set(make_default_run_store());
    return s;
  }();
  return slot;
}

std::shared_ptr<RunStore> make_default_run_store() { return std::make_shared<DefaultRunStore>(); }

}  // namespace platform
