// Promoting a run to the product's baseline, and comparing a run with it.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/record.h"
#include "base/utf8.h"
#include "base/value_text.h"
#include "core/gates/detail/gate_parts.h"
#include "core/gates/gates.h"
#include "platform/git.h"
#include "usd/errors.h"
#include "usd/fitted_value.h"
#include "usd/layer.h"
#include "usd/layer_edit.h"
#include "usd/path.h"
#include "usd/result_layer.h"
#include "usd/stage.h"
#include "usd/value.h"

namespace core::gates {

namespace detail {

std::optional<std::string> short_git_commit() {
  return platform::git_short_commit(platform::source_root(), kGitTimeout);
}

}  // namespace detail

namespace {

// ---- promotion -----------------------------------------------------------

// sim_result[key] as float(); base::KeyError "sim_result has no '<key>'" when absent.
double required_float(const base::Record& sim_result, std::string_view key) {
  const base::Record* v = base::find(sim_result, key);
  if (v == nullptr) throw base::KeyError("sim_result has no " + base::literal_form(key));
  return base::to_float(*v);
}

// The run's cell count: the value cut toward zero, checked against the int
// attribute's range, and its text as given ("1,234,567", "1,500,000.7").
struct CellCount {
  std::int32_t count = 0;
  std::string text;
};

CellCount cell_count(const base::Record& sim_result) {
  const base::Record* v = base::find(sim_result, "cells");
  if (v == nullptr) throw base::KeyError("sim_result has no 'cells'");
  auto out_of_range = [&] {
    return base::ValueError("cells out of range for an int attribute: " + base::value_text(*v));
  };
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (std::isfinite(d) && (std::trunc(d) < static_cast<double>(kMin) || std::trunc(d) > static_cast<double>(kMax))) {
      throw out_of_range();
    }
    const std::int64_t n = base::float_to_int(d);  // NaN and infinities raise as int() does
    return {static_cast<std::int32_t>(n), base::group_thousands(d)};
  }
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(kMax)) throw out_of_range();
  if (v->is_number() || v->is_boolean()) {
    const std::int64_t n = base::to_int(*v);
    if (n < kMin || n > kMax) throw out_of_range();
    return {static_cast<std::int32_t>(n), base::group_thousands(n)};
  }
  throw base::kind_error("cells", "an int or a float", *v);
}

// One attribute to author: its name, the type it is created with, and the
// value as a number, an integer or a text.
struct Authored {
  std::string name;
  std::string create_type;
  std::variant<double, std::int32_t, std::string> value;
};

// The value fitted to the type of an existing spec (or of the new one).
usd::Value fitted(const Authored& a, const std::string& type) {
  if (const double* d = std::get_if<double>(&a.value)) return usd::fitted_number(type, *d);
  if (const std::int32_t* i = std::get_if<std::int32_t>(&a.value)) {
    if (type == "int64") return usd::Value(static_cast<std::int64_t>(*i));
    if (type == "double" || type == "float" || type == "half") return usd::fitted_number(type, *i);
    return usd::Value(static_cast<int>(*i));
  }
  return usd::fitted_text(type, std::get<std::string>(a.value));
}

// The same refusals that create_attribute and set_default would raise midway,
// raised before anything is authored.
void check_reusable(const usd::PrimSpec& spec, const std::string& name, const usd::Value& value,
                    const std::string& create_type) {
  const usd::PropertySpec* property = spec.property(name);
  if (property == nullptr) {
    if (!value.fits_type(create_type)) {
      throw usd::AuthoringError("value of type " + value.type_name() + " does not fit attribute " +
                                spec.path().text() + "." + name + " of type " + create_type);
    }
    return;
  }
  const usd::AttributeSpec* attr = spec.attribute(name);
  if (attr == nullptr) throw usd::AuthoringError("property " + property->path().text() + " already exists as a relationship");
  if (!value.fits_type(attr->type_name())) {
    throw usd::AuthoringError("value of type " + value.type_name() + " does not fit attribute " +
                              attr->path().text() + " of type " + attr->type_name());
  }
}

usd::AttributeSpec& find_or_create(usd::PrimSpec& spec, const std::string& name, const std::string& type) {
  if (usd::AttributeSpec* attr = spec.attribute(name)) return *attr;
  return spec.create_attribute(name, type, usd::AttributeOptions{.custom = false, .uniform = false});
}

// The history the entry is appended to: the namespaced attribute spec, else
// the legacy one, else a new namespaced string array. Only the chosen layer's
// spec is looked at.
struct HistoryPlan {
  std::string name;
  std::string type;
  usd::Value value;
};

HistoryPlan plan_history(const usd::PrimSpec& spec, const std::string& entry) {
  std::string name = "ovimel:baseline:history";
  if (spec.attribute(name) == nullptr && spec.attribute("baselineHistory") != nullptr) name = "baselineHistory";
  const usd::AttributeSpec* attr = spec.attribute(name);
  const std::string type = attr ? attr->type_name() : std::string("string[]");
  const std::optional<usd::Value>* old = attr ? &attr->default_value() : nullptr;
  const bool has_old = old != nullptr && old->has_value() && !(*old)->is_block();
  if (type == "token[]") {
    std::vector<usd::Token> tokens;
    if (has_old && (*old)->holds<std::vector<usd::Token>>()) tokens = (*old)->get<std::vector<usd::Token>>();
    tokens.push_back(usd::Token{entry});
    return {name, type, usd::Value::make(std::move(tokens))};
  }
  std::vector<std::string> texts;
  if (has_old && (*old)->holds<std::vector<std::string>>()) texts = (*old)->get<std::vector<std::string>>();
  texts.push_back(entry);
  return {name, type, usd::Value(std::move(texts))};
}

// ---- comparison ----------------------------------------------------------

// A row's value: 0.0 when absent; numbers and booleans as floats; another
// kind is the type error of subtracting it.
double row_value(const base::Record& sim_result, std::string_view key) {
  const base::Record v = base::get(sim_result, key, 0.0);
  if (v.is_number() || v.is_boolean()) return base::to_float(v);
  throw base::TypeError("unsupported operand type(s) for -: '" + std::string(base::type_name(v)) + "' and 'float'");
}

std::int64_t run_cells(const base::Record& sim_result) {
  const base::Record v = base::get(sim_result, "cells", 0);
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) {
      throw base::ValueError("cells must be a whole number, not " + base::value_text(d));
    }
    return base::float_to_int(d);
  }
  if (v.is_number() || v.is_boolean()) return base::to_int(v);
  throw base::TypeError("unsupported operand type(s) for -: '" + std::string(base::type_name(v)) + "' and 'int'");
}

std::string signed_count(std::int64_t n) { return (n >= 0 ? "+" : "") + base::group_thousands(n); }

// One row of a block: its label, the run's key and the baseline value.
struct Row {
  const char* label;
  const char* key;
  double base_val;
};

// Which rows judge a change: none (dynamics), the drag by its sign, the other
// coefficients by their magnitude.
enum class Verdict { none, lower_is_better, smaller_magnitude_is_better };

// "  <label>: <current> (baseline <base>, <delta>, <pct>%[ — <word>])" with
// `decimals` digits, or "  <label>: <current> (no baseline)" for a zero
// baseline value.
std::string row_line(const base::Record& sim_result, const Row& row, int decimals, Verdict verdict) {
  const double current = row_value(sim_result, row.key);
  std::string line = std::string("  ") + row.label + ": " + base::fixed(current, decimals);
  if (row.base_val == 0) return line + " (no baseline)";
  const double delta = current - row.base_val;
  const double pct = delta / std::fabs(row.base_val) * 100;
  line += " (baseline " + base::fixed(row.base_val, decimals) + ", " + base::fixed_signed(delta, decimals) + ", " +
          base::fixed_signed(pct, 1) + "%";
  if (verdict != Verdict::none) {
    // An unchanged value reads "regressed": only a strict gain improves.
    const bool improved = verdict == Verdict::lower_is_better ? delta < 0 : std::fabs(current) < std::fabs(row.base_val);
    line += std::string(" — ") + (improved ? "improved" : "regressed");
  }
  return line + ")";
}

// What one promotion authors, with the texts of its history entry and line.
struct Promotion {
  std::vector<Authored> authored;
  std::string domains;  // joined by ","
  std::vector<std::string> parts;
};

// Every conversion and check of the run, in the order the parts are written:
// the aerodynamic values, then whether dynamics ran and their values.
Promotion prepare(const base::Record& sim_result, const std::string& when) {
  Promotion p;
  std::vector<std::string> domains;
  if (base::has_key(sim_result, "cd") && !sim_result.at("cd").is_null()) {
    const double cd = required_float(sim_result, "cd");
    const double cl = required_float(sim_result, "cl");
    const double cm_pitch = required_float(sim_result, "cm_pitch");
    const CellCount cells = cell_count(sim_result);
    p.authored.push_back({"ovimel:baseline:cd", "double", cd});
    p.authored.push_back({"ovimel:baseline:cl", "double", cl});
    p.authored.push_back({"ovimel:baseline:cm_pitch", "double", cm_pitch});
    p.authored.push_back({"ovimel:baseline:cells", "int", cells.count});
    domains.push_back("aero");
    p.parts.push_back("Cd=" + base::fixed(cd, 6) + " Cl=" + base::fixed(cl, 6) + " (" + cells.text + " cells)");
  }
  if (base::compare_number(base::get(sim_result, "lateral_g", 0), base::Comparison::greater, 0)) {
    const double lateral_g = required_float(sim_result, "lateral_g");
    const double yaw = required_float(sim_result, "yaw_rate_dps");
    const double roll = required_float(sim_result, "roll_angle_deg");
    p.authored.push_back({"ovimel:baseline:lateral_g", "double", lateral_g});
    p.authored.push_back({"ovimel:baseline:yaw_rate_dps", "double", yaw});
    p.authored.push_back({"ovimel:baseline:roll_angle_deg", "double", roll});
    domains.push_back("dynamics");
    p.parts.push_back("lat_g=" + base::fixed(lateral_g, 4) + " yaw=" + base::fixed(yaw, 1) + "dps roll=" +
                      base::fixed(roll, 2) + "deg");
  }
  p.domains = base::join(domains, ",");
  p.authored.push_back({"ovimel:baseline:timestamp", "string", when});
  p.authored.push_back({"ovimel:baseline:gate_status", "string", std::string("all_passed")});
  p.authored.push_back({"ovimel:baseline:domains", "string", p.domains});
  return p;
}

}  // namespace

void write_baseline(const std::filesystem::path& usda_path, const base::Record& sim_result,
                    const WriteBaselineOptions& options) {
  base::require_dict(sim_result, "sim_result");
  std::string prim_path;
  std::shared_ptr<usd::Layer> layer;
  std::string when;
  {
    // The stage only tells which layer and prim spec; it is closed before the edit.
    std::shared_ptr<usd::Stage> stage = usd::Stage::open(usda_path);
    const usd::Prim prim = stage->default_prim();
    prim_path = prim ? prim.path().text() : std::string();
    when = base::iso_utc(base::utc_now());
    layer = usd::result_layer(*stage).layer;
  }

  std::optional<Promotion> done;
  usd::edit_layer(layer->real_path(), [&](usd::Layer& edited) {
    usd::PrimSpec* spec = prim_path.empty() ? nullptr : edited.prim_at_path(usd::Path::from_string(prim_path));
    if (spec == nullptr) return;  // nothing authored: the edit saves nothing
    // Every conversion and check comes before the first authoring, so a
    // failure leaves the layer as it was.
    Promotion p = prepare(sim_result, when);
    std::vector<usd::Value> values;
    for (const Authored& a : p.authored) {
      const usd::AttributeSpec* existing = spec->attribute(a.name);
      values.push_back(fitted(a, existing ? existing->type_name() : a.create_type));
      check_reusable(*spec, a.name, values.back(), a.create_type);
    }
    const std::string git_commit = detail::short_git_commit().value_or("no-git");
    const std::string entry = when + "|" + git_commit + "|" + p.domains + "|" + base::join(p.parts, " ");
    HistoryPlan history = plan_history(*spec, entry);
    check_reusable(*spec, history.name, history.value, history.type);

    for (std::size_t i = 0; i < p.authored.size(); ++i) {
      find_or_create(*spec, p.authored[i].name, p.authored[i].create_type).set_default(std::move(values[i]));
    }
    find_or_create(*spec, history.name, history.type).set_default(std::move(history.value));
    done = std::move(p);
  });

  if (!done) {
    base::get_logger(detail::kLoggerName)
        .warning("Baseline not written: %s has no prim spec at '%s'", layer->identifier().c_str(), prim_path.c_str());
    return;
  }
  options.out << "Baseline updated [" << done->domains << "]: " << base::join(done->parts, " | ") << '\n';
}

std::string diff_baseline(const base::Record& sim_result, const Baseline& baseline) {
  std::vector<std::string> lines = {"BASELINE COMPARISON:"};
  const bool aero_ran = base::has_key(sim_result, "cd") && !sim_result.at("cd").is_null();
  if (aero_ran && baseline.cd != 0) {
    lines.push_back(row_line(sim_result, {"Cd", "cd", baseline.cd}, 6, Verdict::lower_is_better));
    lines.push_back(row_line(sim_result, {"Cl", "cl", baseline.cl}, 6, Verdict::smaller_magnitude_is_better));
    lines.push_back(
        row_line(sim_result, {"CmPitch", "cm_pitch", baseline.cm_pitch}, 6, Verdict::smaller_magnitude_is_better));
    const std::int64_t cells = run_cells(sim_result);
    std::int64_t cell_delta = 0;
    if (__builtin_sub_overflow(cells, baseline.cells, &cell_delta)) {
      throw base::OverflowError("Python int too large to convert to C long");
    }
    lines.push_back("  Final cells: " + base::group_thousands(cells) + " (baseline " +
                    base::group_thousands(baseline.cells) + ", " + signed_count(cell_delta) + ")");
  }

  // Whether dynamics ran is asked only after the aerodynamic rows.
  const bool dynamics_ran =
      base::compare_number(base::get(sim_result, "lateral_g", 0), base::Comparison::greater, 0);
  if (dynamics_ran && baseline.lateral_g != 0) {
    lines.push_back(row_line(sim_result, {"Lateral G", "lateral_g", baseline.lateral_g}, 4, Verdict::none));
    lines.push_back(row_line(sim_result, {"Yaw Rate", "yaw_rate_dps", baseline.yaw_rate_dps}, 4, Verdict::none));
    lines.push_back(row_line(sim_result, {"Roll Angle", "roll_angle_deg", baseline.roll_angle_deg}, 4, Verdict::none));
  }

  lines.push_back("  Baseline from: " + baseline.timestamp);
  if (!baseline.domains.empty()) lines.push_back("  Domains: " + baseline.domains);
  return base::join(lines, "\n");
}

}  // namespace core::gates
