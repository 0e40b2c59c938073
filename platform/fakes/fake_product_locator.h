// A product locator for tests: records every text it is asked for and
// answers a fixed path, or throws a given error.
//
//   auto fake = std::make_shared<platform::FakeProductLocator>("/tmp/ws/products/sedan/sedan.usda");
//   platform::ScopedService<platform::ProductLocator> use(platform::product_locator(), fake);
//   ... code under test ...
//   EXPECT_EQ(fake->requests(), std::vector<std::string>{"sedan"});
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/product_locator.h"

namespace platform {

class FakeProductLocator final : public ProductLocator {
 public:
  FakeProductLocator() = default;
  explicit FakeProductLocator(std::filesystem::path answer) : answer_(std::move(answer)) {}

  // From now on every request answers `path`.
  void answer(std::filesystem::path path);
  // From now on every request calls `thrower`, which throws the error to
  // report (for example base::FileNotFoundError "No product named 'x'").
  void fail_with(std::function<void(const std::string&)> thrower);

  [[nodiscard]] std::filesystem::path find_product_usd(const std::string& name_or_path) const override;

  // The texts asked for, in order.
  [[nodiscard]] std::vector<std::string> requests() const;

 private:
  mutable std::mutex mutex_;
  std::filesystem::path answer_;
  std::function<void(const std::string&)> thrower_;
  mutable std::vector<std::string> requests_;
};

}  // namespace platform
