#include "platform/geometry_cache.h"

#include <cstdlib>

#include "platform/paths.h"

namespace platform {
namespace {

class DefaultGeometryCache final : public GeometryCache {
 public:
  void resolve_product_geometry(const std::filesystem::path&) override {}

  std::filesystem::path cache_dir() const override {
    const char* dir = std::getenv("OVIMEL_GEOMETRY_CACHE");
    if (dir && *dir) return std::filesystem::path(dir);
    return ovimel_home() / "geometry-cache";
  }
};

}  // namespace

ServiceSlot<GeometryCache>& geometry_cache() {
  static ServiceSlot<GeometryCache> slot{"geometry_cache"};
  static const bool installed = (slot.set(make_default_geometry_cache()), true);
  (void)installed;
  return slot;
}

void resolve_product_geometry(const std::filesystem::path& product_dir) {
  geometry_cache().get()->resolve_product_geometry(product_dir);
}

std::filesystem::path cache_dir() { return geometry_cache().get()->cache_dir(); }

std::shared_ptr<GeometryCache> make_default_geometry_cache() { return std::make_shared<DefaultGeometryCache>(); }

}  // namespace platform
