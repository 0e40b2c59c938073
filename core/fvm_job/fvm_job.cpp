#include "core/fvm_job/fvm_job.h"

#include <cstdint>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/value_text.h"
#include "base/yaml_text.h"

namespace core::fvm_job {

namespace detail {

base::Record build_case_yaml(const base::Record& vehicle, const BuildCaseYamlOptions& options) {
  base::require_dict(vehicle, "vehicle");
  if (!options.template_name.is_string()) throw base::kind_error("template", "a str", options.template_name);
  const std::int64_t nprocs = base::int_argument(options.nprocs, "nprocs");
  std::optional<std::int64_t> iterations;
  if (!options.iterations.is_null()) iterations = base::int_argument(options.iterations, "iterations");

  const base::Record velocity_value = base::get(vehicle, "freestream_velocity");
  const double velocity = base::truthy(velocity_value) ? base::to_float(velocity_value) : 30.0;
  const double area = base::float_or(vehicle, "frontal_area", 2.17);
  const double length = base::float_or(vehicle, "length", 4.61);
  const double width = base::float_or(vehicle, "width", 1.82);
  const double height = base::float_or(vehicle, "height", 1.37);

  const bool uses_symmetry =
      base::truthy(base::get(vehicle, "meanAeroChord")) || base::truthy(base::get(vehicle, "mean_aero_chord"));
  double aero_length = 0.0;
  base::Record centre = base::Record::array();
  if (uses_symmetry) {
    const base::Record chord = base::first_truthy(vehicle, {"meanAeroChord", "mean_aero_chord"});
    aero_length = chord.is_null() ? 1.0 : base::to_float(chord);
    const base::Record root = base::first_truthy(vehicle, {"rootChord", "root_chord"});
    const double root_chord = root.is_null() ? aero_length : base::to_float(root);
    centre.push_back(base::round_half_even(root_chord * 0.25, 4));
    centre.push_back(0.0);
    centre.push_back(0.0);
  } else {
    const double wheelbase = base::float_or(vehicle, "wheelbase", 0.0);
    const double cg_height = base::float_or(vehicle, "cg_height", 0.5);
    // A NaN counts as non-zero here, as in every non-zero test of the rules.
    aero_length = wheelbase != 0.0 ? wheelbase : (length != 0.0 ? length : 4.61);
    const double centre_x = wheelbase != 0.0 ? wheelbase * 0.5 : 0.5 * length;
    centre.push_back(base::round_half_even(centre_x, 4));
    centre.push_back(0.0);
    centre.push_back(base::round_half_even(cg_height, 4));
  }

  base::Record doc = base::Record::object();
  doc["template"] = options.template_name;
  doc["flow"] = base::Record::object();
  doc["flow"]["freestream_velocity_mps"] = velocity;
  base::Record reference = base::Record::object();
  reference["area_m2"] = area;
  reference["length_m"] = length;
  reference["width_m"] = width;
  reference["height_m"] = height;
  reference["aero_length_m"] = aero_length;
  reference["centre_of_rotation_m"] = std::move(centre);
  doc["reference"] = std::move(reference);
  base::Record discretisation = base::Record::object();
  discretisation["nprocs"] = nprocs;
  if (iterations) discretisation["iterations"] = *iterations;
  doc["discretisation"] = std::move(discretisation);
  return doc;
}

}  // namespace detail

std::string build_case_yaml_openfoam(const base::Record& vehicle, const std::filesystem::path& /*usd_path*/,
                                     const BuildCaseYamlOpenfoamOptions& options) {
  base::require_dict(vehicle, "vehicle");
  // Arguments are checked on entry, before the record's template is looked at.
  (void)base::int_argument(options.nprocs, "nprocs");
  if (!options.iterations.is_null()) (void)base::int_argument(options.iterations, "iterations");
  const base::Record* record_template = base::find(vehicle, "solver_case_template");
  detail::BuildCaseYamlOptions args;
  args.template_name = record_template ? *record_template : base::Record(options.template_name);
  args.nprocs = options.nprocs;
  args.iterations = options.iterations;
  return base::yaml_text(detail::build_case_yaml(vehicle, args));
}

}  // namespace core::fvm_job
