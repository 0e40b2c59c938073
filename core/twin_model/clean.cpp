// Results-history cleaning: trim (drop repeats and entries dated before the
// cut-off day) or reset (empty history, blanked results, tags and run data),
// within one locked edit of the result layer (usd/layer_edit.h).
#include <chrono>
#include <string>
#include <unordered_set>

#include "base/clock.h"
#include "base/errors.h"
#include "base/value_text.h"
#include "core/twin_model/detail/history_entry.h"
#include "core/twin_model/detail/result_layer.h"
#include "core/twin_model/twin_model.h"
#include "platform/schema_migration.h"
#include "usd/layer.h"
#include "usd/layer_edit.h"
#include "usd/path.h"
#include "usd/value.h"

namespace core::twin_model {
namespace {

// The latest results a reset blanks, by legacy name. The writers store them
// through the name migration, so each is blanked under its twin too.
constexpr const char* kCurrentValues[] = {"currentCd",       "currentCl",         "currentCmPitch",
                                          "currentLateralG", "currentYawRateDps", "currentRollAngleDeg"};
constexpr const char* kWriteStamps[] = {"lastModifiedBy", "lastUpdated"};

// The legacy name and, when it differs, its namespaced twin.
std::vector<std::string> both_names(const char* legacy) {
  std::vector<std::string> names{legacy};
  std::string twin = platform::new_name(legacy);
  if (twin != legacy) names.push_back(std::move(twin));
  return names;
}

// Neutral value of a provenance or run attribute: "" for texts, 0 for
// numbers; any other type (arrays, vectors) loses its default value.
void blank(usd::AttributeSpec& attr) {
  const std::string type = attr.type_name();
  if (type == "string" || type == "token") {
    detail::set_text(attr, "");
  } else if (type == "double" || type == "float" || type == "half") {
    detail::set_number(attr, 0.0);
  } else if (type == "int") {
    attr.set_default(usd::Value(0));
  } else if (type == "int64") {
    attr.set_default(usd::Value(std::int64_t{0}));
  } else if (type == "uint") {
    attr.set_default(usd::Value(0u));
  } else if (type == "uint64") {
    attr.set_default(usd::Value(std::uint64_t{0}));
  } else if (type == "uchar") {
    attr.set_default(usd::Value::make(std::uint8_t{0}));
  } else if (type == "timecode") {
    attr.set_default(usd::Value::make(usd::TimeCode{0}));
  } else {
    attr.clear_default();
  }
}

void reset_results(usd::PrimSpec& spec) {
  detail::set_history(spec, {});
  for (const char* legacy : kCurrentValues) {
    for (const std::string& name : both_names(legacy)) {
      if (usd::AttributeSpec* attr = spec.attribute(name)) detail::set_number(*attr, 0.0);
    }
  }
  for (const char* legacy : kWriteStamps) {
    for (const std::string& name : both_names(legacy)) {
      if (usd::AttributeSpec* attr = spec.attribute(name)) detail::set_text(*attr, "");
    }
  }
  for (const std::string& name : both_names("simulationStatus")) {
    if (usd::AttributeSpec* attr = spec.attribute(name)) detail::set_text(*attr, "CLEAN");
  }
  for (const std::string& name : spec.property_names()) {
    if (!name.starts_with("ovimel:provenance:") && !name.starts_with("ovimel:run:")) continue;
    if (usd::AttributeSpec* attr = spec.attribute(name)) blank(*attr);
  }
}

// The cut-off day as eight digits: today (UTC) minus keep_days.
std::string cutoff_day(base::SystemTime now, int keep_days) {
  const auto day = std::chrono::floor<std::chrono::days>(now) - std::chrono::days(keep_days);
  const std::chrono::year_month_day ymd{day};
  std::string text = base::integer_text(static_cast<std::int64_t>(static_cast<int>(ymd.year())));
  text.insert(0, 4 - std::min<std::size_t>(4, text.size()), '0');
  auto two = [](unsigned v) { return std::string(1, static_cast<char>('0' + v / 10)) + static_cast<char>('0' + v % 10); };
  return text + two(static_cast<unsigned>(ymd.month())) + two(static_cast<unsigned>(ymd.day()));
}

}  // namespace

HistoryCleanSummary clean_history(const std::filesystem::path& usda_path, int keep_days) {
  // A negative count would move the cut-off into the future and drop every entry.
  if (keep_days < 0) {
    throw base::ValueError("keep_days must not be negative: " + base::integer_text(std::int64_t{keep_days}));
  }
  const base::SystemTime now = base::utc_now();
  if (keep_days > 0) {
    const auto first_day = std::chrono::sys_days{std::chrono::year{1} / 1 / 1};
    if (std::chrono::floor<std::chrono::days>(now) - std::chrono::days(keep_days) < first_day) {
      throw base::ValueError("keep_days reaches before year 1: " + base::integer_text(std::int64_t{keep_days}));
    }
  }

  const detail::ResultTarget target = detail::locate_result_layer(usda_path);
  // Only a missing spec in the result layer is a summary; a stage without a
  // default prim is an error, as for the reader.
  if (target.prim_path.empty()) throw base::RuntimeError("No default prim in " + usda_path.string());
  HistoryCleanSummary summary = base::Record::object();
  usd::edit_layer(target.layer_path, [&](usd::Layer& layer) {
    usd::PrimSpec* spec = layer.prim_at_path(usd::Path::from_string(target.prim_path));
    if (spec == nullptr) {
      summary["status"] = "error";
      summary["error"] = "Prim " + target.prim_path + " not found";
      return;  // nothing changed, nothing saved
    }
    const std::vector<std::string> history = detail::read_history(*spec);
    const auto before = static_cast<std::int64_t>(history.size());

    if (keep_days == 0) {
      reset_results(*spec);
      summary["status"] = "ok";
      summary["before"] = before;
      summary["after"] = 0;
      summary["duplicates_removed"] = 0;
      summary["old_removed"] = before;
      summary["prototype_cleared"] = true;
      return;
    }

    std::vector<std::string> distinct;
    std::unordered_set<std::string> seen;
    for (const std::string& entry : history) {
      if (seen.insert(entry).second) distinct.push_back(entry);
    }
    const std::string cutoff = cutoff_day(now, keep_days);
    std::vector<std::string> kept;
    for (const std::string& entry : distinct) {
      const std::optional<std::string> date = detail::entry_date(entry);
      if (date && *date >= cutoff) kept.push_back(entry);
    }
    detail::set_history(*spec, kept);

    summary["status"] = "ok";
    summary["before"] = before;
    summary["after"] = static_cast<std::int64_t>(kept.size());
    summary["duplicates_removed"] = before - static_cast<std::int64_t>(distinct.size());
    summary["old_removed"] = static_cast<std::int64_t>(distinct.size() - kept.size());
  });
  return summary;
}

}  // namespace core::twin_model
