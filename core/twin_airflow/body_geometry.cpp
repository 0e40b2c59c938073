// Typed failure records, the product's cad path, and the cached geometry a
// stage references.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/record.h"
#include "core/twin_airflow/twin_airflow.h"
#include "usd/layer.h"
#include "usd/value.h"

namespace core::twin_airflow {
namespace detail {
namespace {

void require_dict_or_none(const base::Record* value, std::string_view name) {
  if (value != nullptr && !value->is_null() && !value->is_object()) {
    throw base::kind_error(name, "a dict or None", *value);
  }
}

// str.split("/"): empty components are kept.
std::vector<std::string> split_components(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

bool is_cache_marker(const std::vector<std::string>& parts, std::size_t i) {
  if (parts[i] == "geometry-cache" || parts[i] == ".geometry-cache") return true;
  // The legacy archive layout .../ovimel_assets/cad/<cad path>/<file>.
  return parts[i] == "cad" && i > 0 && parts[i - 1] == "ovimel_assets";
}

}  // namespace

base::Record aero_failure(const std::string& klass, const std::string& message, const AeroFailureOptions& options) {
  require_dict_or_none(options.captures, "captures");
  require_dict_or_none(options.extra, "extra");
  base::Record record = base::Record::object();
  record["status"] = "error";
  record["class"] = klass;
  record["gate_result"] = "inconclusive";
  record["message"] = message;
  record["error"] = message;  // for readers that look only at "error"
  if (options.captures != nullptr && base::truthy(*options.captures)) record["captures"] = *options.captures;
  if (options.extra != nullptr && base::truthy(*options.extra)) {
    for (const auto& [key, value] : options.extra->items()) record[key] = value;
  }
  return record;
}

std::vector<CachedGeometryRef> collect_usdc_references(const usd::Stage& stage) {
  std::set<CachedGeometryRef> seen;
  std::vector<CachedGeometryRef> result;
  for (const usd::Prim& prim : stage.traverse()) {
    for (const usd::PrimSpec* spec : prim.prim_stack()) {
      const usd::ReferenceListOp references = spec->references();
      // Only prepended and appended items: explicit, added and deleted ones
      // are not looked at.
      for (const std::vector<usd::Reference>* items : {&references.prepended, &references.appended}) {
        for (const usd::Reference& reference : *items) {
          if (!reference.asset_path.empty() && reference.asset_path.ends_with(".usdc")) {
            process_usdc_asset_path(reference.asset_path, seen, result);
          }
        }
      }
    }
  }
  return result;
}

void process_usdc_asset_path(std::string_view asset_path, std::set<CachedGeometryRef>& seen,
                             std::vector<CachedGeometryRef>& result) {
  std::string normalised(asset_path);
  for (char& c : normalised) {
    if (c == '\\') c = '/';
  }

  std::vector<std::string> parts;
  constexpr std::string_view kGeometryUri = "ovimel-geo:///";
  if (normalised.starts_with(kGeometryUri)) {
    parts = split_components(std::string_view(normalised).substr(kGeometryUri.size()));
  } else {
    std::vector<std::string> all = split_components(normalised);
    std::size_t marker = 0;
    while (marker < all.size() && !is_cache_marker(all, marker)) ++marker;
    if (marker == all.size()) return;
    parts.assign(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(marker) + 1),
                 std::make_move_iterator(all.end()));
  }
  if (parts.size() < 2) return;

  const std::string& file_name = parts.back();
  // The name without its ".usdc" (text shorter than that leaves nothing).
  const std::string stem = file_name.size() >= 5 ? file_name.substr(0, file_name.size() - 5) : std::string();
  const std::string& directory_name = parts[parts.size() - 2];
  std::string cad_path;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) cad_path += '/';
    cad_path += parts[i];
  }

  CachedGeometryRef ref{std::move(cad_path), std::nullopt};
  if (stem != directory_name && stem != "body") ref.patch = stem;
  if (seen.insert(ref).second) result.push_back(std::move(ref));
}

}  // namespace detail

std::string AeroMixin::cad_path_for_mcp() const {
  std::string cad_path = name();
  if (cad_path.empty()) throw base::FileNotFoundError("Product '" + cad_path + "' has no name set");
  return cad_path;
}

}  // namespace core::twin_airflow
