#include "platform/workspace.h"

#include <cstdlib>

namespace platform {
namespace {

class DefaultWorkspaceLocator final : public WorkspaceLocator {
 public:
  std::filesystem::path workspace_root() const override {
    const char* root = std::getenv("OVIMEL_ROOT");
    // Callers take the root as absolute (paths are made relative to it).
    if (root && *root) return std::filesystem::absolute(root);
    return std::filesystem::current_path();
  }
};

}  // namespace

ServiceSlot<WorkspaceLocator>& workspace_locator() {
  static ServiceSlot<WorkspaceLocator> slot{"workspace"};
  // Our own default needs no configuration, so it sits in the slot from the start.
  static const bool installed = (slot.set(make_default_workspace_locator()), true);
  (void)installed;
  return slot;
}

std::filesystem::path workspace_root() { return workspace_locator().get()->workspace_root(); }

std::shared_ptr<WorkspaceLocator> make_default_workspace_locator() {
  return std::make_shared<DefaultWorkspaceLocator>();
}

}  // namespace platform
