#include "viz/trajectory/detail/alignment.h"

#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/record.h"
#include "usd/asset_resolution.h"
#include "usd/value.h"

namespace viz::trajectory::detail {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kYawAttr = "ovimel:geometry:chassis_yaw_deg";
constexpr std::string_view kZOffsetAttr = "ovimel:geometry:chassis_z_offset_m";
constexpr std::string_view kZTrimAttr = "ovimel:replay:z_trim_m";
constexpr std::string_view kCadGeometryAttr = "cadGeometry";

// A text value as a Python reader sees it: strings and tokens are str, an
// asset path is not.
std::optional<std::string> text_of(const usd::Value& v) {
  if (v.holds<std::string>()) return v.get<std::string>();
  if (v.holds<usd::Token>()) return v.get<usd::Token>().text;
  return std::nullopt;
}

// The authored default value of `name` on `prim`; no value for a missing
// attribute, one without an authored value, or one whose value is only in
// time samples.
std::optional<usd::Value> authored_value(const usd::Prim& prim, std::string_view name) {
  const usd::Attribute attr = prim.attribute(name);
  if (!attr || !attr.has_authored_value()) return std::nullopt;
  return attr.get();
}

// The converter, once loaded. Guarded by a mutex: filling it twice at once
// would do no harm, but an unguarded shared_ptr is a data race.
std::mutex& converter_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<platform::StlToUsd>& converter_cache() {
  static std::shared_ptr<platform::StlToUsd> cache;
  return cache;
}

}  // namespace

std::optional<double> read_double_attr(const usd::Prim& prim, std::string_view name) {
  const std::optional<usd::Value> v = authored_value(prim, name);
  if (!v) return std::nullopt;
  if (v->holds<bool>()) return v->get<bool>() ? 1.0 : 0.0;
  if (std::optional<double> d = v->as_double()) return d;
  if (std::optional<std::string> text = text_of(*v)) {
    try {
      return base::parse_float(*text);
    } catch (const base::ValueError&) {
      return std::nullopt;  // a text that is not a number counts as absent
    }
  }
  return std::nullopt;
}

std::optional<double> read_double_attr(const usd::Prim& prim, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (std::optional<double> d = read_double_attr(prim, name)) return d;
  }
  return std::nullopt;
}

double get_geometry_yaw_deg(const usd::Stage& stage) {
  const usd::Prim prim = stage.default_prim();
  if (!prim) return 0.0;
  return read_double_attr(prim, kYawAttr).value_or(0.0);
}

double get_geometry_z_offset_m(const usd::Stage& stage) {
  const usd::Prim prim = stage.default_prim();
  if (!prim) return 0.0;
  if (std::optional<double> explicit_offset = read_double_attr(prim, kZOffsetAttr)) return *explicit_offset;
  const std::optional<double> cg = read_double_attr(prim, {"cgHeight", "cg_height"});
  const std::optional<double> trim = read_double_attr(prim, {kZTrimAttr});
  if (!cg && !trim) return 0.0;
  // The mesh drops by the centre-of-mass height, so the tyre contact
  // (authored at z = 0) meets the ground while the chassis moves at that
  // height; the trim lifts or lowers it for the replay only.
  return -cg.value_or(0.0) + trim.value_or(0.0);
}

std::pair<double, double> get_body_xy_offset_m(const usd::Stage& stage) {
  const usd::Prim prim = stage.default_prim();
  if (!prim) return {0.0, 0.0};
  const std::optional<usd::Value> v = authored_value(prim, kCadGeometryAttr);
  if (!v) return {0.0, 0.0};
  const std::optional<std::string> text = text_of(*v);
  if (!text) return {0.0, 0.0};
  base::Record doc;
  try {
    doc = base::Record::parse(*text);
  } catch (const nlohmann::json::exception&) {
    // Not JSON, or a number beyond the range of a double (1e400), which the
    // parser refuses instead of reading it as an infinity.
    return {0.0, 0.0};
  }
  if (!doc.is_object()) return {0.0, 0.0};
  std::vector<double> xs;
  std::vector<double> ys;
  for (const auto& [name, part] : doc.items()) {
    if (!part.is_object()) continue;
    const base::Record* origin = base::find(part, "origin");
    if (origin == nullptr || !origin->is_array() || origin->size() < 2) continue;
    xs.push_back(base::to_float((*origin)[0]));
    ys.push_back(base::to_float((*origin)[1]));
  }
  if (xs.empty()) return {0.0, 0.0};
  // Summed from 0.0 in document order, as the mean of the origins is meant.
  double sx = 0.0;
  double sy = 0.0;
  for (double x : xs) sx += x;
  for (double y : ys) sy += y;
  const auto n = static_cast<double>(xs.size());
  return {-(sx / n), -(sy / n)};
}

std::optional<fs::path> resolve_body_stl(const usd::Stage& stage, const fs::path& usda_path) {
  const usd::Prim prim = stage.default_prim();
  if (!prim) return std::nullopt;
  const usd::Attribute attr = prim.attribute(kCadGeometryAttr);
  if (!attr) return std::nullopt;
  const std::optional<usd::ResolvedAssetPath> asset = usd::get_asset(attr);
  if (!asset) return std::nullopt;
  const std::string text = asset->resolved_path.empty() ? asset->path : asset->resolved_path;
  if (!std::string_view(text).ends_with(".stl")) return std::nullopt;
  fs::path stl(text);
  if (stl.is_relative()) stl = fs::weakly_canonical(fs::absolute(usda_path.parent_path() / stl));
  if (!fs::exists(stl)) return std::nullopt;
  return stl;
}

std::vector<std::pair<std::string, fs::path>> resolve_patch_stls(const usd::Stage& stage, const fs::path& usda_path) {
  std::vector<std::pair<std::string, fs::path>> out;
  if (std::optional<fs::path> body = resolve_body_stl(stage, usda_path)) out.emplace_back("body", std::move(*body));
  return out;
}

std::shared_ptr<platform::StlToUsd> get_converter() {
  std::lock_guard lock(converter_mutex());
  std::shared_ptr<platform::StlToUsd>& cache = converter_cache();
  // Only a successful look-up is kept: an unset slot throws before this.
  if (!cache) cache = platform::stl_to_usd_converter().get();
  return cache;
}

ScopedConverterCacheReset::ScopedConverterCacheReset() {
  std::lock_guard lock(converter_mutex());
  converter_cache().reset();
}

ScopedConverterCacheReset::~ScopedConverterCacheReset() {
  std::lock_guard lock(converter_mutex());
  converter_cache().reset();
}

}  // namespace viz::trajectory::detail
