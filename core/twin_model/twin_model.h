// The product twin model: reads a product's layered USD twin into the flat
// vehicle record, writes aerodynamic and dynamics results (with provenance
// tags, run attributes and one history entry) into its result layer, reads and
// cleans the results history, compares products and competitors, and holds
// the `twin_model` command.
//
//   auto spec = core::twin_model::load_product("examples/sedan/sedan.usda");
//   core::twin_model::write_results(path, 0.285, -0.012, {.cm_pitch = 0.0045, .solver = "openfoam"});
#pragma once

#include <filesystem>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/record.h"

namespace core::twin_model {

// The flat vehicle record: exactly 45 keys, always all present, in a fixed
// order (vehicle_name, body_style, usd_file, layered, frontal_area, mass, ...).
// A key whose attribute is unset holds its default (0.0, "", "PENDING",
// 0.35, ...), or null for the keys that may be without a value (tolerances,
// ground_clearance, freestream_velocity, benchmark_cd/cl/cm,
// battery_capacity_kwh, rolling_resistance).
using VehicleSpec = base::Record;

// One results-history entry taken apart: "raw", "timestamp", then one key per
// field ("solver", "cd", "cl", "cm", "domain", "type", "manoeuvre", ...).
using HistoryRecord = base::Record;

// name -> [first value, second value, delta]; delta is first minus second
// when both values are numbers (booleans count as 1 and 0), else null.
using ProductDiff = base::Record;

// {"status": "ok", "before", "after", "duplicates_removed", "old_removed"
// [, "prototype_cleared": true]} or {"status": "error", "error": "Prim <path> not found"}.
using HistoryCleanSummary = base::Record;

// ---------------------------------------------------------------- reading

// Reads the default prim of the composed stage of `usda_path` into a new
// VehicleSpec. `usd_file` holds the path text exactly as passed (not resolved).
// Throws base::RuntimeError "Failed to open USD: <path>" when the file gives no
// stage (missing file) and "No default prim in <path>" when the stage has no
// valid default prim; errors of the USD library (a malformed file) pass as they are.
[[nodiscard]] VehicleSpec load_product(const std::filesystem::path& usda_path);

// True when the root layer of the file lists at least one sublayer. Fails with
// the USD library's error (never answers false) for a file that gives no stage.
[[nodiscard]] bool is_layered(const std::filesystem::path& usda_path);

// The product's results history, oldest first, one HistoryRecord per entry;
// empty when there is none. Errors of load_product pass unchanged. A malformed
// entry is never an error.
[[nodiscard]] std::vector<HistoryRecord> load_product_history(const std::filesystem::path& usda_path);

// Parses one results-history entry (the rule load_product_history applies).
[[nodiscard]] HistoryRecord parse_history_entry(const std::string& entry);

// ---------------------------------------------------------------- writing

struct WriteResultsOptions {
  std::optional<double> cm_pitch{};           // no value: the run gave no pitch moment
  std::string case_path{};                    // accepted and ignored
  std::string result_type = "simulation";     // accepted and ignored
  std::string model{};                        // accepted and ignored
  std::string solver{};                       // bare second field of the history entry
  std::string source = "simulated";           // source tag of the coefficient tags
  std::optional<base::Record> provenance{};   // record of texts -> ovimel:run:<key>
  std::optional<base::Record> assumptions{};  // name -> {"value", "unit"}
  std::ostream& out = std::cout;              // progress lines
};

// Writes one aerodynamic result into the product's result layer (the first
// sublayer whose file stem contains "prototype", else the root layer) and
// saves only that layer: currentCd, currentCl, [currentCmPitch], lastUpdated,
// lastModifiedBy "Ovimel", simulationStatus "COMPLETE" through the name
// migration; their provenance tags; one aerodynamic history entry; run and
// assumption attributes. Prints the "Writing to", "USD updated", coefficient
// and history-count lines.
// Checked before anything is opened: base::TypeError naming `provenance` or
// `assumptions` for a value that is not a record (or a provenance value that is
// not a text, an assumption value that is neither a number nor a text);
// base::ValueError naming `solver` when it holds "|", "=" or a line break, and
// naming `provenance`/`assumptions` for a key that is not a valid attribute name.
// Throws base::RuntimeError "Prim <path> not found in target layer" when the
// result layer has no spec at the default prim's path (nothing written).
void write_results(const std::filesystem::path& usda_path, double cd, double cl,
                   const WriteResultsOptions& options = {});

struct WriteDynamicsOptions {
  std::string manoeuvre = "step_steer";
  std::string solver = "chrono_9.0.1";
  bool verbose = true;                        // false: nothing is printed
  std::optional<base::Record> provenance{};
  std::optional<base::Record> assumptions{};
  std::ostream& out = std::cout;
};

// Writes one vehicle-dynamics result (currentLateralG, currentYawRateDps,
// currentRollAngleDeg, lastUpdated, lastModifiedBy; tags "simulated:<solver>";
// one dynamics history entry whose stamp equals lastUpdated; run and
// assumption attributes) into the result layer and saves it. simulationStatus
// is not touched. Same argument checks as write_results; `manoeuvre` and
// `solver` are refused (base::ValueError naming them) when they hold "|" or a
// line break. Throws base::RuntimeError "Prim <path> not found in target layer".
void write_dynamics_results(const std::filesystem::path& usda_path, double lateral_g, double yaw_rate_dps,
                            double roll_angle_deg, const WriteDynamicsOptions& options = {});

// Trims (keep_days > 0) or resets (keep_days == 0) the results history in the
// result layer and saves it. A trim drops repeated entries and entries dated
// before today minus keep_days (UTC) or without a date. A reset empties the
// history, sets the current aerodynamic and dynamics values to 0.0 (under
// their legacy names and their namespaced twins, wherever the layer has them),
// lastModifiedBy/lastUpdated to "", simulationStatus to "CLEAN", and blanks
// every ovimel:provenance:* and ovimel:run:* attribute ("" or 0.0).
// Throws base::ValueError before anything is opened for a negative keep_days,
// or one that reaches before year 1, and base::RuntimeError "No default prim
// in <path>" for a stage without a default prim. A result layer without the
// default prim's spec gives the "error" summary and changes nothing.
[[nodiscard]] HistoryCleanSummary clean_history(const std::filesystem::path& usda_path, int keep_days = 90);

// ---------------------------------------------------------------- comparing

// Compares the VehicleSpecs of two products. With `attrs` (not empty), exactly
// those keys in that order (a key a record lacks gives null); otherwise every
// key that is a number (booleans included) in both records, sorted by
// character code. Errors of load_product pass unchanged.
[[nodiscard]] ProductDiff diff_products(const std::filesystem::path& path_a, const std::filesystem::path& path_b,
                                        const std::optional<std::vector<std::string>>& attrs = std::nullopt);

// Compares the attributes of the product's default prim with those of the
// competitor prim <default prim>/Competitors/<competitor_name>: the names both
// have (ovimel:provenance:* left out), sorted by character code.
// Throws base::ValueError "Competitor '<name>' not found. Available: ['A', 'B']"
// when there is no such competitor, and base::ValueError "Invalid competitor
// name: <literal>" when the name is not a valid prim name.
[[nodiscard]] ProductDiff diff_against_benchmark(const std::filesystem::path& usda_path,
                                                 const std::string& competitor_name);

// ---------------------------------------------------------------- command

// The `twin_model` command. `args` are the arguments after the program name:
//   <vehicle.usda>                          the VehicleSpec as JSON
//   <vehicle.usda> --write Cd Cl CmPitch    write_results with the three numbers
//   <vehicle.usda> --diff competitor_name   the comparison table
// Before the action, the composition problems of the product's stage (a
// missing, unreadable or cyclic sublayer, a reference chain cut at its depth
// limit, ...) go to `err`, one line each: "twin_model: warning: <warning>".
// Returns 1 after the usage line (no arguments) or when an error ended the
// run (its message on `err`), else 0.
[[nodiscard]] int twin_model_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace core::twin_model
