// A run store for tests: makes the run folder under the product folder as
// the default does (without checking names), answers a fixed folder, or
// throws a given error, and records every call.
//
//   auto store = std::make_shared<platform::FakeRunStore>();
//   platform::ScopedService<platform::RunStore> scoped(platform::run_store(), store);
//   ... store->calls().front().timestamp == "20260419T051010"
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/run_store.h"

namespace platform {

class FakeRunStore final : public RunStore {
 public:
  struct Call {
    std::filesystem::path product_dir;
    std::string solver;
    std::string timestamp;
  };

  // Every later call throws base::RuntimeError with this message (the call is
  // still recorded).
  void fail_with(std::string message) { failure_ = std::move(message); }
  // Every later call returns `folder` as it is (nothing is made).
  void answer_with(std::filesystem::path folder) { answer_ = std::move(folder); }

  std::filesystem::path run_dir(const std::filesystem::path& product_dir, const std::string& solver,
                                const std::string& timestamp) override;
  [[nodiscard]] const std::vector<Call>& calls() const { return calls_; }

 private:
  std::optional<std::string> failure_;
  std::optional<std::filesystem::path> answer_;
  std::vector<Call> calls_;
};

}  // namespace platform
