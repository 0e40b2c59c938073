// The geometry cache: rewrites a product's geometry references to local cache
// paths before its stage is opened, and names the cache directory. An outside
// component whose default is the project's own, so its slot holds the default
// from the start; the platform may install its own, tests a fake.
//
//   platform::resolve_product_geometry(product_dir);   // before the twin is read
//   std::filesystem::path cache = platform::cache_dir();
#pragma once

#include <filesystem>
#include <memory>

#include "platform/service.h"

namespace platform {

class GeometryCache {
 public:
  virtual ~GeometryCache() = default;
  // Makes the geometry that the product in `product_dir` references available
  // locally and points the product's references at it. Errors are thrown.
  virtual void resolve_product_geometry(const std::filesystem::path& product_dir) = 0;
  // The directory that holds cached geometry (not created here).
  [[nodiscard]] virtual std::filesystem::path cache_dir() const = 0;
};

// The slot of the component "geometry_cache". It holds
// make_default_geometry_cache() from the start; reset() empties it
// (base::ImportError "No module named 'geometry_cache'").
[[nodiscard]] ServiceSlot<GeometryCache>& geometry_cache();

// The installed cache's operations; base::ImportError when the slot is empty.
void resolve_product_geometry(const std::filesystem::path& product_dir);
[[nodiscard]] std::filesystem::path cache_dir();

// The project's cache: products keep local geometry, so resolving changes
// nothing; the cache directory is OVIMEL_GEOMETRY_CACHE when set and not
// empty, else "<ovimel_home()>/geometry-cache".
[[nodiscard]] std::shared_ptr<GeometryCache> make_default_geometry_cache();

}  // namespace platform
