// The readers that bridge a body mesh's own frame and the solver's chassis
// frame (the product's static alignment attributes), the body STL and the
// list of meshes to convert, and the cached mesh converter. Private to the
// trajectory module; its tests include it.
//
//   double dz = detail::get_geometry_z_offset_m(*stage);   // -cgHeight + z trim, unless set explicitly
#pragma once

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/stl_to_usd.h"
#include "usd/stage.h"

namespace viz::trajectory::detail {

// The numeric reading of one attribute: a number when it exists, has an
// authored value (a schema fallback alone does not count) and its default
// value is a number (a bool as 0 or 1) or a text (string or token) that
// reads as a float (base::parse_float); no value otherwise, never an error.
[[nodiscard]] std::optional<double> read_double_attr(const usd::Prim& prim, std::string_view name);
// The first of `names` that gives a number, tried in order.
[[nodiscard]] std::optional<double> read_double_attr(const usd::Prim& prim,
                                                     std::initializer_list<std::string_view> names);

// The rest read the stage's default prim; with no valid default prim they
// give 0.0, 0.0, (0.0, 0.0), no value and an empty list.

// ovimel:geometry:chassis_yaw_deg, else 0.0.
[[nodiscard]] double get_geometry_yaw_deg(const usd::Stage& stage);

// ovimel:geometry:chassis_z_offset_m when it gives a number (0.0 included);
// else -(cgHeight or cg_height, 0.0 when absent) + (ovimel:replay:z_trim_m,
// 0.0 when absent); 0.0 when both are absent.
[[nodiscard]] double get_geometry_z_offset_m(const usd::Stage& stage);

// cadGeometry read as JSON text (a string or token value): the object's
// members that are objects with an "origin" list of at least two items give
// x = float(origin[0]) and y = float(origin[1]); the result is (-mean x,
// -mean y). (0.0, 0.0) when the attribute is missing or unauthored, not
// text, not JSON (a number beyond the range of a double counts as not
// JSON), not a JSON object, or no member counts. An origin item
// that float() refuses throws (base::ValueError for a text, base::TypeError
// for null, a list or an object).
[[nodiscard]] std::pair<double, double> get_body_xy_offset_m(const usd::Stage& stage);

// The existing body STL that cadGeometry names: its asset path's resolved
// path (else the path as authored) when it ends with ".stl"; a relative one
// is joined onto the folder of `usda_path` and made absolute with symbolic
// links resolved, an absolute one is used as it is. No value when the
// attribute is missing, holds no asset path, does not end with ".stl", or
// nothing exists there.
[[nodiscard]] std::optional<std::filesystem::path> resolve_body_stl(const usd::Stage& stage,
                                                                    const std::filesystem::path& usda_path);

// [("body", body STL)] when the body STL resolves, else empty.
[[nodiscard]] std::vector<std::pair<std::string, std::filesystem::path>> resolve_patch_stls(
    const usd::Stage& stage, const std::filesystem::path& usda_path);

// The mesh converter: taken from platform::stl_to_usd_converter() at the
// first call and kept for the life of the process. An unset slot throws
// base::ImportError "No module named 'core.stl_to_usd'" and caches nothing,
// so the next call tries again.
[[nodiscard]] std::shared_ptr<platform::StlToUsd> get_converter();

// Empties the converter cache for the life of a scope and again at its end
// (tests that install a fake converter).
class ScopedConverterCacheReset {
 public:
  ScopedConverterCacheReset();
  ~ScopedConverterCacheReset();
  ScopedConverterCacheReset(const ScopedConverterCacheReset&) = delete;
  ScopedConverterCacheReset& operator=(const ScopedConverterCacheReset&) = delete;
};

}  // namespace viz::trajectory::detail
