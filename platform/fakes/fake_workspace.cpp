#include "platform/fakes/fake_workspace.h"

#include "base/errors.h"

namespace platform {

std::filesystem::path FakeWorkspaceLocator::workspace_root() const {
  ++calls_;
  if (failure_) throw base::RuntimeError(*failure_);
  return root_;
}

}  // namespace platform
