#include "platform/fakes/fake_geometry_cache.h"

#include "base/errors.h"

namespace platform {

void FakeGeometryCache::fail_with(std::string message) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
}

void FakeGeometryCache::resolve_product_geometry(const std::filesystem::path& product_dir) {
  std::lock_guard lock(mutex_);
  resolved_.push_back(product_dir);
  if (failure_) throw base::RuntimeError(*failure_);
}

std::vector<std::filesystem::path> FakeGeometryCache::resolved() const {
  std::lock_guard lock(mutex_);
  return resolved_;
}

}  // namespace platform
