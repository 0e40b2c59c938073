// A geometry cache for tests: records the product directories it is asked to
// resolve, changes nothing, and fails on request.
//
//   auto fake = std::make_shared<platform::FakeGeometryCache>("/tmp/cache");
//   platform::ScopedService<platform::GeometryCache> use(platform::geometry_cache(), fake);
//   ... code under test ...
//   EXPECT_EQ(fake->resolved().size(), 1u);
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/geometry_cache.h"

namespace platform {

class FakeGeometryCache final : public GeometryCache {
 public:
  explicit FakeGeometryCache(std::filesystem::path cache_dir = "/nonexistent/geometry-cache")
      : cache_dir_(std::move(cache_dir)) {}

  // Every later resolve_product_geometry throws base::RuntimeError(message)
  // (after recording the call).
  void fail_with(std::string message);

  void resolve_product_geometry(const std::filesystem::path& product_dir) override;
  [[nodiscard]] std::filesystem::path cache_dir() const override { return cache_dir_; }

  // The directories asked for, in order.
  [[nodiscard]] std::vector<std::filesystem::path> resolved() const;

 private:
  mutable std::mutex mutex_;
  std::filesystem::path cache_dir_;
  std::optional<std::string> failure_;
  std::vector<std::filesystem::path> resolved_;
};

}  // namespace platform
