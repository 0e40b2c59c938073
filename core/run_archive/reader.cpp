// The run file reader and its locator. Only reads: nothing is written,
// printed or logged.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/path_parts.h"
#include "base/value_text.h"
#include "core/run_archive/run_archive.h"
#include "platform/schema_migration.h"
#include "usd/stage.h"
#include "usd/value.h"

namespace core::run_archive {
namespace {

namespace fs = std::filesystem;

// True when `run_id` can name a file directly inside `simulation_runs/`.
bool is_plain_component(std::string_view run_id) {
  return run_id != "." && run_id != ".." && run_id.find('/') == std::string_view::npos &&
         run_id.find('\0') == std::string_view::npos;
}

// The attribute's text at the default time: a text as it is, another value in
// its usual text form; "" when it is missing or has no value.
std::string get_str(const usd::Prim& run, const std::string& name) {
  const usd::Attribute attr = run.attribute(name);
  if (!attr) return "";
  const std::optional<usd::Value> value = attr.get();
  if (!value) return "";
  if (std::optional<std::string> text = value->as_text()) return *text;
  return base::value_text(platform::value_to_record(*value));
}

// The values of an attribute at each of its sample times (one value query
// per time), and those times; nothing when it has no authored value.
struct SeriesRead {
  std::vector<double> times;
  base::Record values = base::Record::array();
};
std::optional<SeriesRead> read_series(const usd::Prim& prim, std::string_view name) {
  const usd::Attribute attr = prim.attribute("ovimel:ts:" + std::string(name));
  if (!attr || !attr.has_authored_value()) return std::nullopt;
  SeriesRead read;
  const auto samples = attr.time_sample_values();
  read.times.reserve(samples.size());
  base::Record::array_t& values = read.values.get_ref<base::Record::array_t&>();
  values.reserve(samples.size());
  for (const auto& [t, v] : samples) {
    read.times.push_back(t);
    values.push_back(v ? platform::value_to_record(*v) : base::Record(nullptr));
  }
  return read;
}

// The name of the product prim: the default prim's, else the first Xform met
// in traversal order; "" when neither.
std::string product_name(const usd::Stage& stage) {
  if (const usd::Prim prim = stage.default_prim(); prim && !prim.name().empty()) return prim.name();
  for (const usd::Prim& prim : stage.traverse()) {
    if (prim.type_name() == "Xform") return prim.name();
  }
  return "";
}

}  // namespace

namespace detail {

std::optional<fs::path> find_run_result(const fs::path& product_dir, std::string_view run_id) {
  // Path texts as the product folder was given, "." parts dropped, so that a
  // fragment of a run's folder path finds it.
  const fs::path runs = base::normalize((product_dir / "simulation_runs").string());
  if (!fs::is_directory(runs)) return std::nullopt;
  if (!run_id.empty()) {
    for (const fs::directory_entry& solver : fs::directory_iterator(runs)) {
      if (!solver.is_directory() || solver.path().filename() == "workflows") continue;
      for (const fs::directory_entry& stamp : fs::directory_iterator(solver.path())) {
        if (!stamp.is_directory()) continue;
        const fs::path result = stamp.path() / "result.usda";
        if (!fs::exists(result)) continue;
        // The writer's identifiers end with "_<stamp>", the folder's name.
        const std::string folder = stamp.path().string();
        const std::string suffix = "_" + stamp.path().filename().string();
        if (folder.find(run_id) != std::string::npos || run_id.ends_with(suffix)) return result;
      }
    }
  }
  if (!is_plain_component(run_id)) return std::nullopt;
  fs::path flat = runs / (std::string(run_id) + ".usda");
  if (fs::exists(flat)) return flat;
  return std::nullopt;
}

}  // namespace detail

RunReadback read_run_timeseries(const fs::path& usda_path, const ReadRunOptions& options) {
  fs::path file;
  if (options.run_path && !options.run_path->empty()) {
    file = *options.run_path;
  } else {
    std::optional<fs::path> found =
        detail::find_run_result(fs::path(base::parent(usda_path.string())), options.run_id);
    if (!found) return base::Record::object();
    file = std::move(*found);
  }
  if (!fs::exists(file)) return base::Record::object();

  const std::shared_ptr<usd::Stage> stage = usd::Stage::open(file);
  const std::string product = product_name(*stage);
  if (product.empty()) return base::Record::object();

  const std::string runs_path = "/" + product + "/SimulationRuns";
  usd::Prim run;
  if (!options.run_id.empty()) run = stage->prim_at_path(runs_path + "/" + options.run_id);
  if (!run) {
    // An identifier that names no run of the file reads its first run.
    if (const usd::Prim runs = stage->prim_at_path(runs_path)) {
      const std::vector<usd::Prim> children = runs.children();
      if (!children.empty()) run = children.front();
    }
  }
  if (!run) return base::Record::object();

  RunReadback result = base::Record::object();
  result["manoeuvre"] = get_str(run, "ovimel:run:manoeuvre");
  result["solver"] = get_str(run, "ovimel:run:solver");
  result["timestamp"] = get_str(run, "ovimel:run:timestamp");

  double rate = stage->time_codes_per_second();
  if (rate == 0) rate = 100;
  std::vector<std::string> selected;
  if (options.keys) {
    selected = *options.keys;
  } else {
    selected.assign(detail::KPI_SERIES.begin(), detail::KPI_SERIES.end());
  }
  base::Record time = base::Record::array();
  for (const std::string& name : selected) {
    std::optional<SeriesRead> read = read_series(run, name);
    if (!read) continue;
    if (time.empty()) {
      base::Record::array_t& seconds = time.get_ref<base::Record::array_t&>();
      seconds.reserve(read->times.size());
      for (double code : read->times) seconds.emplace_back(code / rate);
    }
    result[name] = std::move(read->values);
  }
  result["time"] = std::move(time);

  base::Record wheels = base::Record::object();
  for (std::string_view wheel_name : WHEEL_NAMES) {
    const usd::Prim wheel = stage->prim_at_path(run.path().text() + "/Wheels/" + std::string(wheel_name));
    if (!wheel) continue;
    base::Record series = base::Record::object();
    for (std::string_view name : detail::WHEEL_SERIES) {
      if (std::optional<SeriesRead> read = read_series(wheel, name)) series[std::string(name)] = std::move(read->values);
    }
    if (!series.empty()) wheels[std::string(wheel_name)] = std::move(series);
  }
  if (!wheels.empty()) result["wheels"] = std::move(wheels);
  return result;
}

}  // namespace core::run_archive
