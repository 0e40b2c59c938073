// The product reader: the composed default prim into the 45-key VehicleSpec,
// and the results history taken apart into records.
#include <string>

#include "base/errors.h"
#include "core/twin_model/twin_model.h"
#include "platform/schema_migration.h"
#include "usd/layer.h"
#include "usd/layer_registry.h"
#include "usd/stage.h"

namespace core::twin_model {
namespace {

// One key of the record: its legacy attribute name and its default.
struct Field {
  const char* key;
  const char* legacy;
  base::Record fallback;
};

std::shared_ptr<usd::Stage> open_stage_or_fail(const std::filesystem::path& usda_path) {
  const std::string text = usda_path.string();
  std::shared_ptr<usd::Layer> root = usd::find_or_open_layer(text);
  if (!root) throw base::RuntimeError("Failed to open USD: " + text);
  std::shared_ptr<usd::Stage> stage = usd::Stage::open(root);
  if (!stage) throw base::RuntimeError("Failed to open USD: " + text);
  return stage;
}

}  // namespace

bool is_layered(const std::filesystem::path& usda_path) {
  std::shared_ptr<usd::Stage> stage = usd::Stage::open(usda_path.string());
  if (!stage) throw base::RuntimeError("Failed to open USD: " + usda_path.string());
  return !stage->root_layer()->sublayer_paths().empty();
}

VehicleSpec load_product(const std::filesystem::path& usda_path) {
  const std::string text = usda_path.string();
  std::shared_ptr<usd::Stage> stage = open_stage_or_fail(usda_path);
  const usd::Prim prim = stage->default_prim();
  if (!prim) throw base::RuntimeError("No default prim in " + text);

  auto get = [&prim](const char* name, const base::Record& fallback = nullptr) {
    return platform::get_attr(prim, name, fallback);
  };
  // The first name wins, then the second, then the number.
  auto get_chain = [&get](const char* first, const char* second, double fallback) {
    return get(first, get(second, fallback));
  };
  // The plain attribute is consulted only when the first gives no value.
  auto get_benchmark = [&get](const char* first, const char* plain) {
    base::Record value = get(first);
    return value.is_null() ? get(plain) : value;
  };

  std::string default_name = prim.name();
  for (char& c : default_name) {
    if (c == '_') c = '-';
  }

  VehicleSpec spec = base::Record::object();
  spec["vehicle_name"] = get("vehicleName", default_name);
  spec["body_style"] = get("bodyStyle", "");
  spec["usd_file"] = text;
  spec["layered"] = is_layered(usda_path);
  const Field dimensions[] = {
      {"frontal_area", "frontalArea", 1.0}, {"mass", "vehicleMass", 0.0},        {"length", "length", 0.0},
      {"width", "width", 0.0},              {"height", "height", 0.0},           {"meanAeroChord", "meanAeroChord", 0.0},
      {"rootChord", "rootChord", 0.0},
  };
  for (const Field& f : dimensions) spec[f.key] = get(f.legacy, f.fallback);
  spec["target_cd"] = get_chain("targetCd", "targetDragCoeff", 0.35);
  spec["target_cl"] = get_chain("targetCl", "targetLiftCoeff", 0.0);
  spec["target_cm"] = get_chain("targetCmPitch", "targetPitchMoment", 0.0);
  const Field rest[] = {
      {"target_cd_tol", "cdTolerance", nullptr},
      {"target_cl_tol", "clTolerance", nullptr},
      {"target_cm_tol", "cmTolerance", nullptr},
      {"current_cd", "currentCd", 0.0},
      {"current_cl", "currentCl", 0.0},
      {"current_cm", "currentCmPitch", 0.0},
      {"current_lateral_g", "currentLateralG", 0.0},
      {"current_roll_angle_deg", "currentRollAngleDeg", 0.0},
      {"current_yaw_rate_dps", "currentYawRateDps", 0.0},
      {"simulation_status", "simulationStatus", "PENDING"},
      {"last_updated", "lastUpdated", ""},
  };
  for (const Field& f : rest) spec[f.key] = get(f.legacy, f.fallback);

  // Always a new list holding the attribute's elements, oldest first.
  base::Record history = get("resultsHistory", base::Record::array());
  base::Record copy = base::Record::array();
  if (history.is_array()) {
    for (const base::Record& e : history) copy.push_back(e);
  } else if (!history.is_null()) {
    copy = history;
  }
  spec["results_history"] = copy;

  const Field chassis[] = {
      {"manufacturing_pn", "manufacturingPartNumber", ""},
      {"production_location", "productionLocation", ""},
      {"wheelbase", "wheelbase", 0.0},
      {"track_width", "trackWidth", 0.0},
      {"cg_height", "cgHeight", 0.0},
      {"ground_clearance", "groundClearance", nullptr},
      {"freestream_velocity", "freestreamVelocity", nullptr},
      {"target_lateral_g", "targetLateralG", 0.8},
      {"target_yaw_rate_dps", "targetYawRateDps", 15.0},
      {"target_roll_angle_deg", "targetRollAngleDeg", 3.0},
  };
  for (const Field& f : chassis) spec[f.key] = get(f.legacy, f.fallback);
  spec["benchmark_cd"] = get_benchmark("benchmarkCd", "cd");
  spec["benchmark_cl"] = get_benchmark("benchmarkCl", "cl");
  spec["benchmark_cm"] = get_benchmark("benchmarkCmPitch", "cm_pitch");
  const Field tail[] = {
      {"benchmark_source", "benchmarkSource", ""},
      {"vin", "vin", ""},
      {"solver_case_template", "solverCaseTemplate", "ahmed"},
      {"battery_capacity_kwh", "batteryCapacity", nullptr},
      {"rolling_resistance", "rollingResistance", nullptr},
      {"cad_source", "cadSource", ""},
  };
  for (const Field& f : tail) spec[f.key] = get(f.legacy, f.fallback);
  return spec;
}

std::vector<HistoryRecord> load_product_history(const std::filesystem::path& usda_path) {
  const VehicleSpec spec = load_product(usda_path);
  std::vector<HistoryRecord> records;
  const base::Record& history = spec["results_history"];
  if (!history.is_array()) return records;
  for (const base::Record& entry : history) {
    if (entry.is_string()) records.push_back(parse_history_entry(entry.get<std::string>()));
  }
  return records;
}

}  // namespace core::twin_model
