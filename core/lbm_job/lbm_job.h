// The XLB case document: a product's vehicle record turned into the short
// YAML text sent as `case_yaml` with an XLB (lattice Boltzmann) simulation
// request. A pure function: no file is read or written.
//
//   std::string yaml = core::lbm_job::build_case_yaml_xlb(spec, "products/sedan/sedan.usda");
#pragma once

#include <filesystem>
#include <string>

#include "base/record.h"

namespace core::lbm_job {

// Options of build_case_yaml_xlb. Each is an integer, or a float or boolean
// truncated toward zero (256.0 gives 256).
struct BuildCaseYamlXlbOptions {
  base::Record body_resolution = 128;
  base::Record timesteps = 100000;
};

// The case document as YAML text, keys in this order:
//   flow.freestream_velocity_mps, reference.{area_m2, length_m,
//   centre_of_rotation_m [x, 0.0, z]}, discretisation.{body_resolution,
//   domain_streamwise_ratio (always 4), timesteps}, template.
// The velocity is "freestream_velocity" as a float, 30.0 only when the key is
// absent or null (a zero stays 0.0). The area is "frontal_area" (2.17 when
// absent). A true "meanAeroChord" or "mean_aero_chord" selects the symmetry
// case (length_m = that chord, centre x = root chord x 0.25); otherwise the
// car case (length_m = wheelbase, else length, else 4.61; centre
// [wheelbase x 0.5, 0.0, cg_height (0.5 when absent)]). Nothing is rounded.
// The template, last, is the record's "solver_case_template" when present,
// whatever it holds (null is written as a YAML null), else the name of the
// directory that holds `usd_path` (empty for a bare file name).
// Throws base::TypeError when `vehicle` is not a record ("vehicle must be a
// dict, not '<type>'"), a count is not a number ("timesteps must be an int,
// not '<type>'") or a read value has no float form (float()'s message);
// ValueError for a NaN count or a text that is no number; OverflowError for
// an infinite count.
[[nodiscard]] std::string build_case_yaml_xlb(const base::Record& vehicle, const std::filesystem::path& usd_path,
                                              const BuildCaseYamlXlbOptions& options = {});

namespace detail {

// The first three keys of the document (flow, reference, discretisation).
[[nodiscard]] base::Record build_case_yaml(const base::Record& vehicle, const BuildCaseYamlXlbOptions& options);

// The name of the directory that holds `usd_path`, as a pure path reads it:
// "a/b/car.usda" gives "b"; "car.usda", "/car.usda" and "./car.usda" give "".
// Repeated separators and "." parts are ignored.
[[nodiscard]] std::string parent_directory_name(const std::filesystem::path& usd_path);

}  // namespace detail
}  // namespace core::lbm_job
