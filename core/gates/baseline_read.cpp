// Reading the product's baseline and its promotion history from the composed
// default prim.
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/record.h"
#include "base/value_text.h"
#include "core/gates/gates.h"
#include "platform/schema_migration.h"
#include "usd/stage.h"
#include "usd/value.h"

namespace core::gates {

void to_json(base::Record& out, const BaselineHistoryRecord& record) {
  out = base::Record::object();
  out["timestamp"] = record.timestamp;
  out["git_commit"] = record.git_commit;
  out["domains"] = record.domains;
  out["summary"] = record.summary;
}

namespace {

// The texts of a history value: a string or token array; anything else holds
// no entries.
std::vector<std::string> history_texts(const usd::Value& value) {
  if (value.holds<std::vector<std::string>>()) return value.get<std::vector<std::string>>();
  std::vector<std::string> texts;
  if (value.holds<std::vector<usd::Token>>()) {
    for (const usd::Token& t : value.get<std::vector<usd::Token>>()) texts.push_back(t.text);
  }
  return texts;
}

// Splits at "|" at most three times; nothing when fewer than four fields.
std::optional<BaselineHistoryRecord> parse_entry(const std::string& entry) {
  std::string fields[3];
  std::size_t start = 0;
  for (std::string& field : fields) {
    const std::size_t bar = entry.find('|', start);
    if (bar == std::string::npos) return std::nullopt;
    field = entry.substr(start, bar - start);
    start = bar + 1;
  }
  return BaselineHistoryRecord{fields[0], fields[1], fields[2], entry.substr(start)};
}

double number_field(const usd::Prim& prim, const char* legacy, double fallback) {
  const base::Record v = platform::get_attr(prim, legacy, fallback);
  if (v.is_number() || v.is_boolean()) return base::to_float(v);
  throw base::TypeError("baseline attribute " + platform::new_name(legacy) + " must hold a number, not '" +
                        std::string(base::type_name(v)) + "'");
}

std::string text_field(const usd::Prim& prim, const char* legacy) {
  return base::value_text(platform::get_attr(prim, legacy, ""));
}

}  // namespace

std::vector<BaselineHistoryRecord> read_baseline_history(const std::filesystem::path& usda_path) {
  std::shared_ptr<usd::Stage> stage = usd::Stage::open(usda_path);
  const usd::Prim prim = stage->default_prim();
  if (!prim) return {};
  // Existence decides, not the value: a namespaced history without entries
  // hides a legacy one.
  usd::Attribute attr = prim.attribute("ovimel:baseline:history");
  if (!attr) attr = prim.attribute("baselineHistory");
  if (!attr) return {};
  const std::optional<usd::Value> value = attr.get();
  if (!value) return {};
  std::vector<BaselineHistoryRecord> records;
  for (const std::string& entry : history_texts(*value)) {
    if (std::optional<BaselineHistoryRecord> r = parse_entry(entry)) records.push_back(std::move(*r));
  }
  return records;
}

std::optional<Baseline> read_baseline(const std::filesystem::path& usda_path) {
  std::shared_ptr<usd::Stage> stage = usd::Stage::open(usda_path);
  const usd::Prim prim = stage->default_prim();
  if (!prim) return std::nullopt;
  const bool has_aero = prim.has_attribute("ovimel:baseline:cd") || prim.has_attribute("baselineCd");
  const bool has_dynamics = prim.has_attribute("ovimel:baseline:lateral_g") || prim.has_attribute("baselineLateralG");
  if (!has_aero && !has_dynamics) return std::nullopt;

  Baseline b;
  b.cd = number_field(prim, "baselineCd", 0.0);
  b.cl = number_field(prim, "baselineCl", 0.0);
  b.cm_pitch = number_field(prim, "baselineCmPitch", 0.0);
  b.cells = base::to_int(platform::get_attr(prim, "baselineCells", 0));
  b.lateral_g = number_field(prim, "baselineLateralG", 0.0);
  b.yaw_rate_dps = number_field(prim, "baselineYawRateDps", 0.0);
  b.roll_angle_deg = number_field(prim, "baselineRollAngleDeg", 0.0);
  b.timestamp = text_field(prim, "baselineTimestamp");
  b.gate_status = text_field(prim, "baselineGateStatus");
  b.domains = text_field(prim, "baselineDomains");
  return b;
}

}  // namespace core::gates
