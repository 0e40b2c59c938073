// Results-history cleaning: trim by age and repetition, reset, and refusals.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/errors.h"
#include "core/twin_model/test_support.h"
#include "core/twin_model/twin_model.h"
#include "platform/schema_migration.h"
#include "usd/layer.h"
#include "usd/layer_registry.h"

namespace core::twin_model {
namespace {

using namespace std::chrono_literals;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using testing::read_text;
using testing::TempDir;

// 2026-04-10 00:30 UTC: early in the day, so a cut-off by time of day would differ.
const base::SystemTime kNow = std::chrono::sys_days{std::chrono::year{2026} / std::chrono::April / 10} + 30min;

std::string product(const std::string& body) {
  return "#usda 1.0\n(\n    defaultPrim = \"Car\"\n)\n\ndef Xform \"Car\"\n{\n" + body + "}\n";
}

std::string history_line(const std::vector<std::string>& entries) {
  std::string text = "    string[] resultsHistory = [";
  for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? ", \"" : "\"") + entries[i] + "\"";
  return text + "]\n";
}

base::Record saved(const std::filesystem::path& file, const std::string& name, const std::string& prim = "/Car") {
  std::shared_ptr<usd::Layer> layer = usd::find_or_open_layer(file);
  const usd::PrimSpec* spec = layer ? layer->prim_at_path(usd::Path::from_string(prim)) : nullptr;
  if (spec == nullptr) return "<no prim spec>";
  const usd::AttributeSpec* attr = spec->attribute(name);
  if (attr == nullptr) return "<absent>";
  return attr->default_value() ? platform::value_to_record(*attr->default_value()) : base::Record(nullptr);
}

TEST(CleanHistory, TrimDropsRepeatsAndOldEntries) {
  base::ScopedFakeClock clock{kNow};
  TempDir dir;
  const std::string today_aero = "20260410T000100|openfoam|cd=0.3|cl=0.1|cm=-|domain=aero";
  const std::string today_dyn = "2026-04-10T00:10:00+00:00|type=dynamics|manoeuvre=x|solver=chrono";
  const std::string yesterday_late = "20260409T235959|xlb|cd=0.3";
  const std::string cutoff_early = "2026-04-09T00:00:00+00:00|type=dynamics";
  const std::string old = "20260408T120000|xlb|cd=0.3";
  const auto file = dir.write(
      "car.usda", product(history_line({old, today_aero, old, today_dyn, today_aero, today_aero, yesterday_late,
                                        cutoff_early, "", "short", "abc|cd=1"})));
  const HistoryCleanSummary summary = clean_history(file, 1);
  EXPECT_EQ(summary.dump(), R"({"status":"ok","before":11,"after":4,"duplicates_removed":3,"old_removed":4})");
  EXPECT_EQ(saved(file, "resultsHistory"),
            base::Record({today_aero, today_dyn, yesterday_late, cutoff_early}));
}

TEST(CleanHistory, TrimWithoutHistoryCreatesAnEmptyOne) {
  base::ScopedFakeClock clock{kNow};
  TempDir dir;
  const auto file = dir.write("car.usda", product(""));
  EXPECT_EQ(clean_history(file).dump(),
            R"({"status":"ok","before":0,"after":0,"duplicates_removed":0,"old_removed":0})");
  EXPECT_EQ(saved(file, "resultsHistory"), base::Record::array());
}

TEST(CleanHistory, ResetBlanksResultsUnderBothNamesTagsAndRunData) {
  base::ScopedFakeClock clock{kNow};
  TempDir dir;
  const auto root = dir.copy_example("sedan") / "sedan.usda";
  const auto proto = root.parent_path() / "layers" / "prototype.usda";
  const std::string root_before = read_text(root);
  std::ostringstream out;
  write_results(root, 0.27, 0.01, {.cm_pitch = 0.003, .provenance = base::Record{{"params_hash", "h"}},
                                   .assumptions = base::Record::parse(R"({"v": {"value": 40, "unit": "m/s"}})"),
                                   .out = out});

  const HistoryCleanSummary summary = clean_history(root, 0);
  EXPECT_EQ(summary.dump(),
            R"({"status":"ok","before":4,"after":0,"duplicates_removed":0,"old_removed":4,"prototype_cleared":true})");
  EXPECT_EQ(read_text(root), root_before);

  // The reader sees no stale result: the namespaced drag value is blanked too.
  const VehicleSpec spec = load_product(root);
  for (const char* key : {"current_cd", "current_cl", "current_cm", "current_lateral_g", "current_yaw_rate_dps",
                          "current_roll_angle_deg"}) {
    EXPECT_EQ(spec[key], 0.0) << key;
  }
  EXPECT_EQ(spec["simulation_status"], "CLEAN");
  EXPECT_EQ(spec["last_updated"], "");
  EXPECT_EQ(spec["results_history"], base::Record::array());
  EXPECT_EQ(saved(proto, "ovimel:current:cd", "/Sedan_A"), 0.0);
  EXPECT_EQ(saved(proto, "lastModifiedBy", "/Sedan_A"), "");
  EXPECT_EQ(saved(proto, "ovimel:provenance:currentCd", "/Sedan_A"), "");
  EXPECT_EQ(saved(proto, "ovimel:provenance:currentLateralG", "/Sedan_A"), "");
  EXPECT_EQ(saved(proto, "ovimel:run:params_hash", "/Sedan_A"), "");
  EXPECT_EQ(saved(proto, "ovimel:run:assumptions:v:value", "/Sedan_A"), 0.0);
  EXPECT_EQ(saved(proto, "ovimel:run:assumptions:v:unit", "/Sedan_A"), "");
}

TEST(CleanHistory, ResetCreatesNoResultAttributes) {
  TempDir dir;
  const auto file = dir.write("car.usda", product("    double currentCd = 0.3\n"));
  EXPECT_EQ(clean_history(file, 0).dump(),
            R"({"status":"ok","before":0,"after":0,"duplicates_removed":0,"old_removed":0,"prototype_cleared":true})");
  EXPECT_EQ(saved(file, "currentCd"), 0.0);
  EXPECT_EQ(saved(file, "currentCmPitch"), "<absent>");
  EXPECT_EQ(saved(file, "ovimel:current:cd"), "<absent>");
  EXPECT_EQ(saved(file, "simulationStatus"), "<absent>");
  EXPECT_EQ(saved(file, "resultsHistory"), base::Record::array());
}

TEST(CleanHistory, MissingPrimSpecIsAnErrorRecord) {
  TempDir dir;
  dir.write("p/layers/prototype.usda", "#usda 1.0\n");
  const auto root = dir.write("p/p.usda",
                              "#usda 1.0\n(\n    defaultPrim = \"Car\"\n    subLayers = [@layers/prototype.usda@]\n)\n\n"
                              "def Xform \"Car\"\n{\n}\n");
  const std::string before = read_text(dir / "p/layers/prototype.usda");
  EXPECT_EQ(clean_history(root).dump(), R"({"status":"error","error":"Prim /Car not found"})");
  EXPECT_EQ(read_text(dir / "p/layers/prototype.usda"), before);

  // No default prim at all is an error, not a summary, and changes nothing.
  const auto no_default = dir.write("n.usda", "#usda 1.0\n\ndef Xform \"Car\"\n{\n}\n");
  const std::string no_default_before = read_text(no_default);
  EXPECT_THAT([&] { (void)clean_history(no_default, 0); },
              ThrowsMessage<base::RuntimeError>(StrEq("No default prim in " + no_default.string())));
  EXPECT_EQ(read_text(no_default), no_default_before);
}

TEST(CleanHistory, BadKeepDaysIsRefusedBeforeOpening) {
  base::ScopedFakeClock clock{kNow};
  TempDir dir;
  // The file does not exist: the refusal comes first.
  EXPECT_THAT([&] { (void)clean_history(dir / "missing.usda", -1); },
              ThrowsMessage<base::ValueError>(StrEq("keep_days must not be negative: -1")));
  EXPECT_THAT([&] { (void)clean_history(dir / "missing.usda", 800'000); },
              ThrowsMessage<base::ValueError>(StrEq("keep_days reaches before year 1: 800000")));
}

}  // namespace
}  // namespace core::twin_model
