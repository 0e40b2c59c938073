// The workspace root locator: the directory that holds the platform's
// workspace (products, releases). An outside component whose default is ours
// (`workspace_locator()` holds it from the start); tests install a fake.
//
//   platform::ScopedService<platform::WorkspaceLocator> ws(
//       platform::workspace_locator(), std::make_shared<FakeWorkspaceLocator>("/tmp/ws"));
//   std::filesystem::path root = platform::workspace_root();
#pragma once

#include <filesystem>
#include <memory>

#include "platform/service.h"

namespace platform {

class WorkspaceLocator {
 public:
  virtual ~WorkspaceLocator() = default;
  // The workspace root directory. May throw when it cannot be determined.
  [[nodiscard]] virtual std::filesystem::path workspace_root() const = 0;
};

// The slot of the component "workspace", holding make_default_workspace_locator()
// from the start; the platform may install its own.
[[nodiscard]] ServiceSlot<WorkspaceLocator>& workspace_locator();

// The installed locator's answer. Throws base::ImportError "No module named
// 'workspace'" when no locator is installed; the locator's own errors pass on.
[[nodiscard]] std::filesystem::path workspace_root();

// The platform's locator: the environment variable OVIMEL_ROOT when it is set
// and not empty, else the current working directory; absolute either way.
[[nodiscard]] std::shared_ptr<WorkspaceLocator> make_default_workspace_locator();

}  // namespace platform
