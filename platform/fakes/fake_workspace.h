// A workspace root locator for tests: answers a fixed directory, or throws
// a given error, and counts its calls.
//
//   auto fake = std::make_shared<platform::FakeWorkspaceLocator>("/tmp/ws");
//   platform::ScopedService<platform::WorkspaceLocator> ws(platform::workspace_locator(), fake);
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "platform/workspace.h"

namespace platform {

class FakeWorkspaceLocator final : public WorkspaceLocator {
 public:
  explicit FakeWorkspaceLocator(std::filesystem::path root) : root_(std::move(root)) {}

  // Every later call throws base::RuntimeError with this message.
  void fail_with(std::string message) { failure_ = std::move(message); }

  [[nodiscard]] std::filesystem::path workspace_root() const override;
  [[nodiscard]] int calls() const { return calls_; }

 private:
  std::filesystem::path root_;
  std::optional<std::string> failure_;
  mutable std::atomic<int> calls_{0};
};

}  // namespace platform
