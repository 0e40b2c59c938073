// The run archive: the full time series of one vehicle-dynamics run kept in a
// USD file of its own, `<product>/simulation_runs/<solver>/<stamp>/result.usda`
// (never part of the product's stage), found and read back on demand, and
// attached to the prototype layer on request.
//
//   auto r = core::run_archive::write_run_layer("products/sedan/sedan.usda", series, "step_steer",
//                                               {.fps = 1000, .peaks = peaks});
//   auto back = core::run_archive::read_run_timeseries("products/sedan/sedan.usda",
//                                                      {.run_id = r["run_id"].get<std::string>()});
//   core::run_archive::attach_run_to_prototype("products/sedan/sedan.usda", r["layer"].get<std::string>());
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/date_time.h"
#include "base/record.h"

namespace core::run_archive {

// The wheels whose series a run file holds, in the order they are written.
inline constexpr std::array<std::string_view, 4> WHEEL_NAMES = {"wheel_front_left", "wheel_front_right",
                                                                "wheel_rear_left", "wheel_rear_right"};

// {"status": "written", "layer", "run_dir", "run_id", "solver", "timestamp"
// (the compact stamp), "samples", "attributes_written"} or {"status":
// "skipped", "reason", "layer": null, "run_id", "samples": 0,
// "attributes_written": 0}.
using RunLayerResult = base::Record;

// {"manoeuvre", "solver", "timestamp", <one list per series read>, "time"
// [, "wheels": {wheel: {"omega_y": [...]}}]}; the empty record for a run that
// was not found.
using RunReadback = base::Record;

// {"status": "attached" | "already_attached", "prototype_layer", "sublayer"}
// or {"status": "skipped", "reason", "prototype_layer", "sublayer"}.
using RunAttachResult = base::Record;

struct WriteRunLayerOptions {
  std::string solver = "chrono_9.0.1";
  // The run time, used as given (with or without zone); none: now, in UTC.
  std::optional<base::DateTime> timestamp{};
  // Samples per second of the series.
  int fps = 100;
  std::optional<base::Record> peaks{};        // signal -> peak value (a number, or text spelling one)
  std::optional<base::Record> spec_kpis{};    // KPI name -> value; values without a number are left out
  std::optional<base::Record> provenance{};   // key -> text
  std::optional<base::Record> assumptions{};  // name -> {"value": number or text, "unit": text}
};

// Writes the run file of one run into the folder the run store names for
// (product folder, solver, compact stamp of the run time), replacing the whole
// file when it holds the same run, and saves it once. `time_series` holds
// "time" (seconds), any of the run series "lateral_g", "yaw_rate_dps",
// "roll_angle_deg", "speed_kmh", "ground_z", and "wheels" (wheel -> {"omega_y"});
// other keys are ignored. A series as long as "time" becomes time samples at
// time code t × fps; one of another length becomes the text attribute
// "ovimel:ts:<series>_error" "length mismatch: <n> != <m>".
//
// Skipped (nothing written), in this order: "root USD not found: <usda_path
// as given>"; "time_series.time is empty"; "root stage has no defaultPrim";
// "cannot open/create layer <path>"; and "run directory already holds <run
// id>" when `result.usda` there holds another run (a second run of the solver
// in the same second), "run_id" being the new run's. Making and rewriting the
// file is one locked load-change-save (usd::edit_or_create_layer), so of
// writers at once for one run file each sees what the one before saved: the
// run reported "written" is the one in the file.
//
// Throws before anything is opened or written: base::ValueError "fps must be
// positive, not <fps>"; base::TypeError for an argument or series of the
// wrong kind ("time_series must be a dict, not 'NoneType'",
// "time_series['lateral_g'] must be a list, not 'int'", "peaks must be a
// dict, not 'list'", "provenance value of 'k' must be str, not int", ...);
// the errors of base::to_float for a time, sample or peak that is no number;
// base::ValueError "<parameter> key '<k>' does not make a valid attribute
// name". The USD library's errors (opening the product, saving), the run
// store's errors and base::ImportError "No module named 'run_store'" (an
// emptied slot) pass on; after any of them no run file has changed.
[[nodiscard]] RunLayerResult write_run_layer(const std::filesystem::path& usda_path, const base::Record& time_series,
                                             std::string_view manoeuvre, const WriteRunLayerOptions& options = {});

struct ReadRunOptions {
  // The run identifier, or any fragment of its folder's path, to search for;
  // it also names the run prim to read (the file's first run otherwise).
  std::string run_id{};
  // Series names to read, in this order; none: the five run series.
  std::optional<std::vector<std::string>> keys{};
  // A run file to read directly (no search) when given and not empty.
  std::optional<std::filesystem::path> run_path{};
};

// Reads one run file back (only the folder of `usda_path` is used, to search).
// Each series read is the list of its values in time order; "time" comes from
// the first selected series with samples, in seconds (time codes divided by
// the file's time codes per second, 100 when that is 0). Series without an
// authored value are left out. The empty record when no file is found or it
// has no product prim or run prim. The USD library's errors (a malformed
// file) and errors listing the folders pass on.
[[nodiscard]] RunReadback read_run_timeseries(const std::filesystem::path& usda_path,
                                              const ReadRunOptions& options = {});

// Adds the run file as the first (strongest) sublayer of the product's
// `layers/prototype.usda`, as "../<path from the product folder>" when it lies
// in the product folder (both paths resolved), else as its resolved absolute
// path (a relative path) or as given (an absolute one). Existing sublayers
// keep their offsets. "already_attached" (nothing saved) when that entry is
// there. Skipped, untouched: "prototype.usda not found at <prototype>",
// "run file not found: <run_layer_path>", "run file is not a file:
// <run_layer_path>" (a folder, a FIFO...), "cannot open <prototype>" (not a
// file). The load-change-save is the locked layer edit, so attachments made
// at once lose nothing; the USD library's errors pass on.
[[nodiscard]] RunAttachResult attach_run_to_prototype(const std::filesystem::path& usda_path,
                                                      const std::filesystem::path& run_layer_path);

namespace detail {

// The run series written, in this order.
inline constexpr std::array<std::string_view, 5> KPI_SERIES = {"lateral_g", "yaw_rate_dps", "roll_angle_deg",
                                                               "speed_kmh", "ground_z"};
// The series written per wheel.
inline constexpr std::array<std::string_view, 1> WHEEL_SERIES = {"omega_y"};

// "run_" + `manoeuvre` with every character other than an ASCII letter, digit
// or "_" replaced by "_" (one for each character, also outside ASCII) + "_" +
// compact_stamp(ts_utc):
// a valid prim name and file name ("run_lane_change_2_20260419T051010").
[[nodiscard]] std::string make_run_id(std::string_view manoeuvre, const base::DateTime& ts_utc);

// The run file of `run_id` under `<product_dir>/simulation_runs`: the first
// `<solver>/<stamp>/result.usda` (listing order; "workflows" skipped) whose
// folder path contains `run_id` or whose stamp folder `run_id` ends with
// ("_<stamp>"), else the flat `<run_id>.usda` when it exists and `run_id` is
// one plain path component; none otherwise. An empty `run_id` matches no folder.
[[nodiscard]] std::optional<std::filesystem::path> find_run_result(const std::filesystem::path& product_dir,
                                                                   std::string_view run_id);

}  // namespace detail
}  // namespace core::run_archive
