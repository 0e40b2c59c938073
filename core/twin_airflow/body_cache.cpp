// The product's cached body meshes.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "base/errors.h"
#include "base/value_text.h"
#include "core/twin_airflow/twin_airflow.h"
#include "platform/geometry_cache.h"

namespace core::twin_airflow {
namespace {

// The cad path names a folder inside the cache: relative, without "." or
// ".." components, so the candidate cannot leave the cache.
void require_inside_cache(const std::string& cad_path) {
  const std::filesystem::path path(cad_path);
  bool inside = !path.is_absolute() && !path.has_root_directory();
  for (const std::filesystem::path& part : path) {
    if (part == "." || part == "..") inside = false;
  }
  if (!inside) throw base::ValueError("Invalid cad path: " + base::literal_form(cad_path));
}

}  // namespace

std::filesystem::path AeroMixin::resolve_body_file(std::string_view file_name, std::string_view label) const {
  const std::shared_ptr<platform::GeometryCache> cache = platform::geometry_cache().get();
  const std::string cad_path = cad_path_for_mcp();
  require_inside_cache(cad_path);
  std::filesystem::path candidate = cache->cache_dir() / cad_path / file_name;
  std::error_code error;
  if (std::filesystem::exists(candidate, error)) return candidate;
  throw base::FileNotFoundError(std::string(label) + " not in geometry cache: " + candidate.string() +
                                ". Populate from workspace CAD archive or solver output.");
}

std::filesystem::path AeroMixin::resolve_body_stl() const { return resolve_body_file("body.stl", "STL"); }

std::filesystem::path AeroMixin::resolve_body_usd() const { return resolve_body_file("body.usdc", "USDC"); }

}  // namespace core::twin_airflow
