// The validation summary: the latest aerodynamic and dynamics entries of the
// results history judged against the design targets on the default prim.
// Reads only; every gap in the data has its own fixed text.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/record.h"
#include "base/utf8.h"
#include "base/value_text.h"
#include "core/releases/releases.h"
#include "platform/schema_migration.h"
#include "usd/stage.h"
#include "usd/value.h"

namespace core::releases {
namespace {

constexpr std::string_view kNothingRecorded = "(no gate results recorded)";

// The history as texts; empty when the attribute is missing, has no value or
// holds no list of texts.
std::vector<std::string> history(const usd::Prim& prim) {
  std::vector<std::string> entries;
  const usd::Attribute attr = prim.attribute("resultsHistory");
  if (!attr) return entries;
  const std::optional<usd::Value> value = attr.get();
  if (!value) return entries;
  if (value->holds<std::vector<std::string>>()) return value->get<std::vector<std::string>>();
  if (value->holds<std::vector<usd::Token>>()) {
    for (const usd::Token& t : value->get<std::vector<usd::Token>>()) entries.push_back(t.text);
  }
  return entries;
}

// key=value fields of an entry (lower-case keys, stripped; a later key wins);
// fields without "=" (the stamp, a bare solver) are passed over.
using Fields = std::vector<std::pair<std::string, std::string>>;
Fields fields_of(std::string_view entry) {
  Fields fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = entry.find('|', start);
    const std::string_view field = entry.substr(start, bar == std::string_view::npos ? entry.npos : bar - start);
    if (const std::size_t eq = field.find('='); eq != std::string_view::npos) {
      std::string key = base::strip(field.substr(0, eq));
      for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      std::string value = base::strip(field.substr(eq + 1));
      bool replaced = false;
      for (auto& [k, v] : fields) {
        if (k == key) {
          v = value;
          replaced = true;
        }
      }
      if (!replaced) fields.emplace_back(std::move(key), std::move(value));
    }
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return fields;
}

const std::string* field(const Fields& fields, std::string_view key) {
  for (const auto& [k, v] : fields) {
    if (k == key) return &v;
  }
  return nullptr;
}

// The namespaced target when it exists with a value, else the older name
// (whether or not it exists).
usd::Attribute target(const usd::Prim& prim, std::string_view name, std::string_view fallback) {
  usd::Attribute attr = prim.attribute(name);
  if (attr && attr.has_value()) return attr;
  return prim.attribute(fallback);
}

bool counts(const usd::Attribute& attr) { return attr && attr.has_value(); }

// float() of a value: numbers, booleans and texts spelling a number; none otherwise.
std::optional<double> number(const base::Record& value) {
  try {
    return base::to_float(value);
  } catch (const base::TypeError&) {
    return std::nullopt;
  } catch (const base::ValueError&) {
    return std::nullopt;
  }
}
std::optional<double> number(const usd::Attribute& attr) {
  const std::optional<usd::Value> value = attr.get();
  if (!value) return std::nullopt;
  return number(platform::value_to_record(*value));
}

std::string aero_part(const usd::Prim& prim, const Fields& fields) {
  const usd::Attribute cd_target = target(prim, "ovimel:target:cd", "targetCd");
  const std::string* cd = field(fields, "cd");
  if (cd == nullptr || cd->empty() || !counts(cd_target)) return "aero (no Cd gate)";
  const std::optional<double> value = number(base::Record(*cd));
  if (!value) return "aero (data error)";
  const std::optional<double> limit = number(cd_target);
  if (!limit) return "aero (data error)";
  if (*value <= *limit) return "aero pass";
  return "aero FAIL (Cd=" + base::fixed(*value, 3) + " > " + base::fixed(*limit, 3) + ")";
}

struct DynamicsGate {
  std::string_view field;
  std::string_view name;
  std::string_view fallback;
  std::string_view label;
};
constexpr std::array<DynamicsGate, 3> kDynamicsGates = {{
    {"lateral_g", "ovimel:target:lateral_g", "targetLateralG", "≤G"},
    {"yaw_rate_dps", "ovimel:target:yaw_rate_dps", "targetYawRateDps", "≤yaw"},
    {"roll_angle_deg", "ovimel:target:roll_angle_deg", "targetRollAngleDeg", "≤roll"},
}};

std::string dynamics_part(const usd::Prim& prim, const Fields& fields) {
  std::array<usd::Attribute, 3> targets;
  for (std::size_t i = 0; i < kDynamicsGates.size(); ++i) {
    targets[i] = target(prim, kDynamicsGates[i].name, kDynamicsGates[i].fallback);
  }
  // Every conversion first: one that fails leaves the part without gates.
  std::array<double, 3> values{};
  std::array<std::optional<double>, 3> limits{};
  bool ok = true;
  for (std::size_t i = 0; i < kDynamicsGates.size() && ok; ++i) {
    const std::string* text = field(fields, kDynamicsGates[i].field);
    const std::optional<double> v = text == nullptr ? std::optional<double>(0.0) : number(base::Record(*text));
    if (!v) ok = false;
    else values[i] = *v;
  }
  for (std::size_t i = 0; i < kDynamicsGates.size() && ok; ++i) {
    if (!counts(targets[i])) continue;
    limits[i] = number(targets[i]);
    if (!limits[i]) ok = false;
  }
  int total = 0;
  int passed = 0;
  std::string failed;
  if (ok) {
    for (std::size_t i = 0; i < kDynamicsGates.size(); ++i) {
      if (!limits[i]) continue;
      ++total;
      if (values[i] <= *limits[i]) {
        ++passed;
      } else {
        if (!failed.empty()) failed += ", ";
        failed += kDynamicsGates[i].label;
      }
    }
  }
  std::string part = "dynamics " + base::value_text(passed) + "/" + base::value_text(total) + " pass";
  if (!failed.empty()) part += " (" + failed + " FAIL)";
  return part;
}

}  // namespace

namespace detail {

std::string build_validation_summary(const usd::Stage& stage, const std::filesystem::path& /*usda_path*/) {
  const usd::Prim prim = stage.default_prim();
  if (!prim) return std::string(kNothingRecorded);
  std::optional<std::string> aero;
  std::optional<std::string> dynamics;
  // The writers append, so the last entry of each kind is the latest.
  for (std::string& entry : history(prim)) {
    if (entry.find("type=dynamics") != std::string::npos || entry.find("domain=dynamics") != std::string::npos) {
      dynamics = std::move(entry);
    } else if (entry.find("domain=aero") != std::string::npos) {
      aero = std::move(entry);
    }
  }
  if (!aero && !dynamics) return std::string(kNothingRecorded);
  std::string summary;
  if (aero) summary = aero_part(prim, fields_of(*aero));
  if (dynamics) {
    if (!summary.empty()) summary += " · ";
    summary += dynamics_part(prim, fields_of(*dynamics));
  }
  return summary;
}

}  // namespace detail
}  // namespace core::releases
