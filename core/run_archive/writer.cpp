// The run file writer. Everything the run file will hold is converted and
// checked first (the plan), so a bad sample or peak fails the call before a
// folder is made or a layer touched; the plan's sample maps are then moved
// into the layer whole and the layer is saved once.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/path_parts.h"
#include "base/utf8.h"
#include "base/value_text.h"
#include "core/run_archive/run_archive.h"
#include "platform/run_store.h"
#include "usd/layer.h"
#include "usd/layer_edit.h"
#include "usd/path.h"
#include "usd/stage.h"
#include "usd/value.h"

namespace core::run_archive {
namespace {

using SampleMap = std::map<double, usd::Value>;

// One attribute to author: a default value, time samples, or (an assumption
// without a value) neither.
struct PlannedAttribute {
  std::string name;
  std::string_view type;
  std::optional<usd::Value> value{};
  std::optional<SampleMap> samples{};
};

struct PlannedWheel {
  std::string_view name;
  std::vector<PlannedAttribute> attributes;
};

struct RunPlan {
  double start_time_code = 0;
  double end_time_code = 0;
  std::vector<PlannedAttribute> run_attributes;
  bool wheels_scope = false;
  std::vector<PlannedWheel> wheels;
  int attributes_written = 0;
};

RunLayerResult skipped(std::string reason, std::string run_id) {
  RunLayerResult r = base::Record::object();
  r["status"] = "skipped";
  r["reason"] = std::move(reason);
  r["layer"] = nullptr;
  r["run_id"] = std::move(run_id);
  r["samples"] = 0;
  r["attributes_written"] = 0;
  return r;
}

// A record argument that holds something must be a record; a false one (no
// value, empty) is passed over like an absent one.
void check_optional_record(const std::optional<base::Record>& value, std::string_view name) {
  if (value && base::truthy(*value) && !value->is_object()) throw base::kind_error(name, "a dict", *value);
}

// The value under `key` when it is true, else null; a true value must be a list.
const base::Record* series_list(const base::Record& owner, std::string_view key, std::string_view where) {
  const base::Record* value = base::find(owner, key);
  if (value == nullptr || !base::truthy(*value)) return nullptr;
  if (!value->is_array()) throw base::kind_error(std::string(where) + "['" + std::string(key) + "']", "a list", *value);
  return value;
}

void check_attribute_name(std::string_view parameter, const std::string& key, const std::string& attribute) {
  if (!usd::is_valid_namespaced_identifier(attribute)) {
    throw base::ValueError(std::string(parameter) + " key " + base::literal_form(key) +
                           " does not make a valid attribute name");
  }
}

// Pairs element i of `series` with time code i; an element that is no
// number fails with base::to_float's error.
SampleMap sample_map(const base::Record& series, const std::vector<double>& time_codes) {
  SampleMap samples;
  for (std::size_t i = 0; i < time_codes.size(); ++i) {
    // A later sample at the same time code replaces an earlier one.
    samples.insert_or_assign(samples.end(), time_codes[i], usd::Value(base::to_float(series[i])));
  }
  return samples;
}

void plan_metadata(RunPlan& plan, std::string_view manoeuvre, const WriteRunLayerOptions& options,
                   const std::string& iso, std::size_t sample_count, double duration) {
  auto text = [&plan](std::string name, std::string value) {
    plan.run_attributes.push_back({std::move(name), "string", usd::Value(std::move(value))});
  };
  text("ovimel:run:manoeuvre", std::string(manoeuvre));
  text("ovimel:run:solver", options.solver);
  text("ovimel:run:timestamp", iso);
  plan.run_attributes.push_back({"ovimel:run:fps", "int", usd::Value(options.fps)});
  plan.run_attributes.push_back({"ovimel:run:samples", "int", usd::Value(static_cast<int>(sample_count))});
  plan.run_attributes.push_back({"ovimel:run:duration_s", "double", usd::Value(duration)});
  text("ovimel:run:trajectory_layer", "trajectory.usda");

  if (options.provenance && base::truthy(*options.provenance)) {
    for (const auto& [key, value] : options.provenance->items()) {
      if (!value.is_string()) {
        throw base::TypeError("provenance value of " + base::literal_form(key) + " must be str, not " +
                              std::string(base::type_name(value)));
      }
      const std::string name = "ovimel:run:" + key;
      check_attribute_name("provenance", key, name);
      text(name, value.get<std::string>());
    }
  }

  if (options.assumptions && base::truthy(*options.assumptions)) {
    for (const auto& [name, info] : options.assumptions->items()) {
      if (!info.is_object()) continue;
      const base::Record value = base::get(info, "value");
      const base::Record unit = base::get(info, "unit", "");
      const std::string prefix = "ovimel:run:assumptions:" + name;
      check_attribute_name("assumptions", name, prefix + ":value");
      if (value.is_string()) {
        text(prefix + ":value", value.get<std::string>());
      } else if (value.is_null()) {
        // Declared, without a value.
        plan.run_attributes.push_back({prefix + ":value", "double"});
      } else if (value.is_number() || value.is_boolean()) {
        plan.run_attributes.push_back({prefix + ":value", "double", usd::Value(base::to_float(value))});
      } else {
        throw base::TypeError("assumptions value of " + base::literal_form(name) +
                              " must be a number or a text, not " + std::string(base::type_name(value)));
      }
      if (unit.is_null() || (unit.is_string() && unit.get<std::string>().empty())) continue;
      if (!unit.is_string()) {
        throw base::TypeError("assumptions unit of " + base::literal_form(name) + " must be str, not " +
                              std::string(base::type_name(unit)));
      }
      text(prefix + ":unit", unit.get<std::string>());
    }
  }

  if (options.peaks && base::truthy(*options.peaks)) {
    for (const auto& [key, value] : options.peaks->items()) {
      const std::string name = "ovimel:run:peak_" + key;
      check_attribute_name("peaks", key, name);
      plan.run_attributes.push_back({name, "double", usd::Value(base::to_float(value))});
    }
  }

  if (options.spec_kpis && base::truthy(*options.spec_kpis)) {
    for (const auto& [key, value] : options.spec_kpis->items()) {
      if (value.is_null()) continue;
      double number = 0;
      try {
        number = base::to_float(value);
      } catch (const base::TypeError&) {
        continue;  // a KPI without a number is left out
      } catch (const base::ValueError&) {
        continue;
      }
      const std::string name = "ovimel:kpi:" + key;
      check_attribute_name("spec_kpis", key, name);
      plan.run_attributes.push_back({name, "double", usd::Value(number)});
    }
  }
}

void plan_series(RunPlan& plan, const base::Record& time_series, const std::vector<double>& time_codes) {
  const std::size_t n = time_codes.size();
  for (std::string_view name : detail::KPI_SERIES) {
    const base::Record* series = series_list(time_series, name, "time_series");
    if (series == nullptr) continue;
    const std::string attribute = "ovimel:ts:" + std::string(name);
    if (series->size() != n) {
      plan.run_attributes.push_back({attribute + "_error", "string",
                                     usd::Value("length mismatch: " + base::integer_text(std::uint64_t{series->size()}) +
                                                " != " + base::integer_text(std::uint64_t{n}))});
      continue;
    }
    plan.run_attributes.push_back({attribute, "double", std::nullopt, sample_map(*series, time_codes)});
    ++plan.attributes_written;
  }

  const base::Record* wheels = base::find(time_series, "wheels");
  if (wheels == nullptr || !base::truthy(*wheels)) return;
  if (!wheels->is_object()) throw base::kind_error("time_series['wheels']", "a dict", *wheels);
  plan.wheels_scope = true;
  for (std::string_view wheel : WHEEL_NAMES) {
    const base::Record* data = base::find(*wheels, wheel);
    if (data == nullptr || !base::truthy(*data)) continue;
    const std::string where = "time_series['wheels']['" + std::string(wheel) + "']";
    if (!data->is_object()) throw base::kind_error(where, "a dict", *data);
    PlannedWheel planned{wheel, {}};
    for (std::string_view name : detail::WHEEL_SERIES) {
      const base::Record* series = series_list(*data, name, where);
      if (series == nullptr || series->size() != n) continue;
      planned.attributes.push_back({"ovimel:ts:" + std::string(name), "double", std::nullopt,
                                    sample_map(*series, time_codes)});
      ++plan.attributes_written;
    }
    plan.wheels.push_back(std::move(planned));
  }
}

void author_attributes(usd::PrimSpec& prim, std::vector<PlannedAttribute>& attributes) {
  for (PlannedAttribute& a : attributes) {
    usd::AttributeSpec& spec = prim.create_attribute(a.name, a.type);
    if (a.value) spec.set_default(std::move(*a.value));
    if (a.samples) spec.set_time_samples(std::move(*a.samples));
  }
}

// Replaces the whole content of `layer` by the run.
void author_run(usd::Layer& layer, const std::string& product, const std::string& run_id, int fps, RunPlan& plan) {
  layer.clear();
  layer.set_time_codes_per_second(fps);
  layer.set_frames_per_second(fps);
  layer.set_start_time_code(plan.start_time_code);
  layer.set_end_time_code(plan.end_time_code);
  const usd::Path product_path = usd::Path::absolute_root().append_child(product);
  layer.define_prim(product_path, "Xform");
  const usd::Path runs_path = product_path.append_child("SimulationRuns");
  layer.define_prim(runs_path, "Scope");
  const usd::Path run_path = runs_path.append_child(run_id);
  author_attributes(layer.define_prim(run_path, "Scope"), plan.run_attributes);
  if (!plan.wheels_scope) return;
  const usd::Path wheels_path = run_path.append_child("Wheels");
  layer.define_prim(wheels_path, "Scope");
  for (PlannedWheel& wheel : plan.wheels) {
    author_attributes(layer.define_prim(wheels_path.append_child(wheel.name), "Scope"), wheel.attributes);
  }
}

// The name of a run other than `run_id` that the layer holds, if any.
std::optional<std::string> other_run(const usd::Layer& layer, const std::string& run_id) {
  for (const auto& root : layer.root_prims()) {
    if (const usd::PrimSpec* runs = root->child("SimulationRuns")) {
      for (const auto& run : runs->children()) {
        if (run->name() != run_id) return run->name();
      }
    }
  }
  return std::nullopt;
}

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

namespace detail {

std::string make_run_id(std::string_view manoeuvre, const base::DateTime& ts_utc) {
  std::string safe;
  for (char32_t c : base::to_code_points(manoeuvre)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    safe += keep ? static_cast<char>(c) : '_';
  }
  return "run_" + safe + "_" + base::compact_stamp(ts_utc);
}

}  // namespace detail

RunLayerResult write_run_layer(const std::filesystem::path& usda_path, const base::Record& time_series,
                               std::string_view manoeuvre, const WriteRunLayerOptions& options) {
  if (options.fps <= 0) throw base::ValueError("fps must be positive, not " + base::value_text(options.fps));
  base::require_dict(time_series, "time_series");
  check_optional_record(options.peaks, "peaks");
  check_optional_record(options.spec_kpis, "spec_kpis");
  check_optional_record(options.provenance, "provenance");
  check_optional_record(options.assumptions, "assumptions");

  if (!file_exists(usda_path)) return skipped("root USD not found: " + usda_path.string(), "");
  const base::Record* times = series_list(time_series, "time", "time_series");
  if (times == nullptr) return skipped("time_series.time is empty", "");

  std::string product;
  {
    // Only read: the product's stage is released before the run file is written.
    const std::shared_ptr<usd::Stage> stage = usd::Stage::open(usda_path);
    const usd::Prim prim = stage->default_prim();
    if (!prim) return skipped("root stage has no defaultPrim", "");
    product = prim.name();
  }

  const base::DateTime run_time = options.timestamp ? *options.timestamp : base::DateTime::utc(base::utc_now());
  const std::string run_id = detail::make_run_id(manoeuvre, run_time);
  const std::string stamp = base::compact_stamp(run_time);

  const double fps = options.fps;
  std::vector<double> time_codes;
  time_codes.reserve(times->size());
  for (const base::Record& t : *times) time_codes.push_back(base::to_float(t) * fps);
  const double first = base::to_float(times->front());
  const double last = base::to_float(times->back());
  RunPlan plan;
  plan.start_time_code = first * fps;
  plan.end_time_code = last * fps;
  plan_metadata(plan, manoeuvre, options, base::iso_text(run_time), times->size(), last - first);
  plan_series(plan, time_series, time_codes);

  const std::filesystem::path product_dir = base::parent(usda_path.string());
  const std::filesystem::path run_dir = platform::run_store().get()->run_dir(product_dir, options.solver, stamp);
  const std::filesystem::path layer_path = run_dir / "result.usda";

  // Creating the file and rewriting it are one locked load-change-save, so
  // writers of one run file at once each see what the one before saved. A
  // rewrite of the same run replaces the file whole; a run of another name in
  // it (the solver's previous run in this second) is kept. On an error
  // nothing is saved.
  std::optional<std::string> held;
  usd::edit_or_create_layer(layer_path, [&](usd::Layer& layer) {
    held = other_run(layer, run_id);
    if (!held) author_run(layer, product, run_id, options.fps, plan);
  });
  if (held) return skipped("run directory already holds " + *held, run_id);

  RunLayerResult r = base::Record::object();
  r["status"] = "written";
  r["layer"] = layer_path.string();
  r["run_dir"] = run_dir.string();
  r["run_id"] = run_id;
  r["solver"] = options.solver;
  r["timestamp"] = stamp;
  r["samples"] = times->size();
  r["attributes_written"] = plan.attributes_written;
  return r;
}

}  // namespace core::run_archive
