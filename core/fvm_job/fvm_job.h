// The OpenFOAM case document: a product's vehicle record turned into the short
// YAML text sent as `case_yaml` with an OpenFOAM (or DoMINO) simulation
// request. A pure function: no file is read or written.
//
//   std::string yaml = core::fvm_job::build_case_yaml_openfoam(spec, root_usd,
//                                                              {.iterations = 500});
#pragma once

#include <filesystem>
#include <string>

#include "base/record.h"

namespace core::fvm_job {

// Options of build_case_yaml_openfoam.
struct BuildCaseYamlOpenfoamOptions {
  // Case template used when the record has no "solver_case_template" key.
  std::string template_name = "ahmed";
  // Solver process count: an integer, or a float or boolean truncated toward
  // zero (2.9 gives 2, true gives 1).
  base::Record nprocs = 4;
  // Iteration count converted like nprocs, or null for none: the key
  // "iterations" is then left out (0 is written).
  base::Record iterations = nullptr;
};

// The case document as YAML text, keys in this order:
//   template, flow.freestream_velocity_mps, reference.{area_m2, length_m,
//   width_m, height_m, aero_length_m, centre_of_rotation_m [x, 0.0, z]},
//   discretisation.{nprocs[, iterations]}.
// The template is the record's "solver_case_template" when present, else
// options.template_name. The velocity is "freestream_velocity" as a float,
// 30.0 when it is absent or false (null, 0, empty). Area, length, width and
// height are floats (2.17, 4.61, 1.82, 1.37 only when the key is absent).
// A true "meanAeroChord" or "mean_aero_chord" selects the symmetry case
// (reference length = that chord, centre x = root chord x 0.25); otherwise
// the car case (reference length = wheelbase, else length, else 4.61; centre
// x = half the wheelbase, else half the length; z = "cg_height", 0.5 when
// absent). Centre coordinates are rounded to 4 decimals, ties to even.
// `usd_path` does not change the document.
// Throws base::TypeError when `vehicle` is not a record ("vehicle must be a
// dict, not '<type>'"), the record's template is not text ("template must be
// a str, not '<type>'"), nprocs or iterations is not a number ("nprocs must
// be an int, not '<type>'"), or a read value has no float form (float()'s
// message); ValueError for a NaN count or a text that is no number;
// OverflowError for an infinite count.
[[nodiscard]] std::string build_case_yaml_openfoam(const base::Record& vehicle,
                                                   const std::filesystem::path& usd_path,
                                                   const BuildCaseYamlOpenfoamOptions& options = {});

namespace detail {

// Arguments of build_case_yaml: the template already resolved (any value; it
// must be text).
struct BuildCaseYamlOptions {
  base::Record template_name = "ahmed";
  base::Record nprocs = 4;
  base::Record iterations = nullptr;
};

// The case document as a record in the key order above.
[[nodiscard]] base::Record build_case_yaml(const base::Record& vehicle, const BuildCaseYamlOptions& options);

}  // namespace detail
}  // namespace core::fvm_job
