#include "core/lbm_job/lbm_job.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/yaml_text.h"

namespace core::lbm_job {

namespace detail {

base::Record build_case_yaml(const base::Record& vehicle, const BuildCaseYamlXlbOptions& options) {
  base::require_dict(vehicle, "vehicle");
  const std::int64_t body_resolution = base::int_argument(options.body_resolution, "body_resolution");
  const std::int64_t timesteps = base::int_argument(options.timesteps, "timesteps");

  // Unlike the OpenFOAM document, only a missing value falls back: a zero
  // velocity is written as 0.0.
  const base::Record velocity_value = base::get(vehicle, "freestream_velocity");
  const double velocity = velocity_value.is_null() ? 30.0 : base::to_float(velocity_value);
  const double area = base::float_or(vehicle, "frontal_area", 2.17);

  const bool uses_symmetry =
      base::truthy(base::get(vehicle, "meanAeroChord")) || base::truthy(base::get(vehicle, "mean_aero_chord"));
  double aero_length = 0.0;
  base::Record centre = base::Record::array();
  if (uses_symmetry) {
    const base::Record chord = base::first_truthy(vehicle, {"meanAeroChord", "mean_aero_chord"});
    aero_length = chord.is_null() ? 1.0 : base::to_float(chord);
    const base::Record root = base::first_truthy(vehicle, {"rootChord", "root_chord"});
    const double root_chord = root.is_null() ? aero_length : base::to_float(root);
    centre.push_back(root_chord * 0.25);
    centre.push_back(0.0);
    centre.push_back(0.0);
  } else {
    const double wheelbase = base::float_or(vehicle, "wheelbase", 0.0);
    const double length = base::float_or(vehicle, "length", 0.0);
    const double cg_height = base::float_or(vehicle, "cg_height", 0.5);
    // A NaN counts as non-zero.
    aero_length = wheelbase != 0.0 ? wheelbase : (length != 0.0 ? length : 4.61);
    centre.push_back(wheelbase * 0.5);
    centre.push_back(0.0);
    centre.push_back(cg_height);
  }

  base::Record doc = base::Record::object();
  doc["flow"] = base::Record::object();
  doc["flow"]["freestream_velocity_mps"] = velocity;
  base::Record reference = base::Record::object();
  reference["area_m2"] = area;
  reference["length_m"] = aero_length;
  reference["centre_of_rotation_m"] = std::move(centre);
  doc["reference"] = std::move(reference);
  base::Record discretisation = base::Record::object();
  discretisation["body_resolution"] = body_resolution;
  discretisation["domain_streamwise_ratio"] = 4;
  discretisation["timesteps"] = timesteps;
  doc["discretisation"] = std::move(discretisation);
  return doc;
}

std::string parent_directory_name(const std::filesystem::path& usd_path) {
  std::vector<std::string> parts;
  for (const auto& part : usd_path) {
    const std::string text = part.string();
    if (text.empty() || text == "." || text == "/") continue;
    parts.push_back(text);
  }
  return parts.size() >= 2 ? parts[parts.size() - 2] : std::string();
}

}  // namespace detail

std::string build_case_yaml_xlb(const base::Record& vehicle, const std::filesystem::path& usd_path,
                                const BuildCaseYamlXlbOptions& options) {
  base::require_dict(vehicle, "vehicle");
  (void)base::int_argument(options.body_resolution, "body_resolution");
  (void)base::int_argument(options.timesteps, "timesteps");
  const base::Record* record_template = base::find(vehicle, "solver_case_template");
  base::Record tmpl = record_template ? *record_template : base::Record(detail::parent_directory_name(usd_path));
  base::Record doc = detail::build_case_yaml(vehicle, options);
  doc["template"] = std::move(tmpl);
  return base::yaml_text(doc);
}

}  // namespace core::lbm_job
