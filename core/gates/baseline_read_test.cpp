#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "core/gates/gates.h"
#include "tests/support/temp_dir.h"
#include "usd/errors.h"

namespace core::gates {
namespace {

using test_support::TempDir;

// A root layer with default prim "Car" holding `root_attrs`, over a
// prototype sublayer whose "Car" spec holds `proto_attrs`.
std::filesystem::path product(const TempDir& dir, const std::string& root_attrs, const std::string& proto_attrs = "") {
  dir.write("layers/prototype.usda", "#usda 1.0\n\nover \"Car\"\n{\n" + proto_attrs + "}\n");
  return dir.write("car.usda", "#usda 1.0\n(\n    defaultPrim = \"Car\"\n    subLayers = [@./layers/prototype.usda@]\n)\n\n"
                               "def Xform \"Car\"\n{\n" + root_attrs + "}\n");
}

TEST(ReadBaseline, FieldsFromNamespacedThenLegacyNames) {
  struct Case {
    const char* what;
    std::string attrs;
    Baseline want;
  };
  const std::vector<Case> cases = {
      {"dynamics only",
       "    double ovimel:baseline:lateral_g = 0.85\n    double ovimel:baseline:yaw_rate_dps = 25.3\n"
       "    double ovimel:baseline:roll_angle_deg = 3.21\n",
       {.lateral_g = 0.85, .yaw_rate_dps = 25.3, .roll_angle_deg = 3.21}},
      {"legacy only",
       "    double baselineCd = 0.31\n    int baselineCells = 1000000\n"
       "    string baselineTimestamp = \"2026-04-19T05:41:09+00:00\"\n",
       {.cd = 0.31, .cells = 1000000, .timestamp = "2026-04-19T05:41:09+00:00"}},
      {"namespaced wins", "    double baselineCd = 0.4\n    double ovimel:baseline:cd = 0.3\n", {.cd = 0.3}},
      {"declared without a value falls back to legacy",
       "    double ovimel:baseline:cd\n    double baselineCd = 0.4\n", {.cd = 0.4}},
      {"declared without a value and no legacy", "    double ovimel:baseline:cd\n", {}},
      {"a double cell count is cut toward zero",
       "    double ovimel:baseline:cd = 0.3\n    double ovimel:baseline:cells = 1234.9\n", {.cd = 0.3, .cells = 1234}},
      {"texts as stored",
       "    double baselineLateralG = 0.9\n    string ovimel:baseline:gate_status = \"all_passed\"\n"
       "    token ovimel:baseline:domains = \"dynamics\"\n",
       {.lateral_g = 0.9, .gate_status = "all_passed", .domains = "dynamics"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("gates_read");
    const std::optional<Baseline> got = read_baseline(product(dir, c.attrs));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ReadBaseline, NothingWithoutACdOrLateralGAttribute) {
  TempDir dir("gates_read");
  EXPECT_EQ(read_baseline(product(dir, "    string ovimel:baseline:timestamp = \"t\"\n"
                                       "    string ovimel:baseline:domains = \"aero\"\n")),
            std::nullopt);
  const auto no_default = dir.write("plain.usda", "#usda 1.0\n\ndef \"Car\"\n{\n    double ovimel:baseline:cd = 0.3\n}\n");
  EXPECT_EQ(read_baseline(no_default), std::nullopt);
  EXPECT_TRUE(read_baseline_history(no_default).empty());
  const auto missing_default = dir.write("missing.usda", "#usda 1.0\n(\n    defaultPrim = \"Nope\"\n)\n");
  EXPECT_EQ(read_baseline(missing_default), std::nullopt);
  EXPECT_THROW((void)read_baseline(dir / "absent.usda"), usd::UsdError);
}

TEST(ReadBaseline, RootLayerHidesTheSublayerAndBadKindsRaise) {
  TempDir dir("gates_read");
  const auto root = product(dir, "    double ovimel:baseline:cd = 0.29\n",
                            "    double ovimel:baseline:cd = 0.31\n    double ovimel:baseline:cl = 0.02\n");
  EXPECT_EQ(read_baseline(root), (Baseline{.cd = 0.29, .cl = 0.02}));

  TempDir bad("gates_read");
  EXPECT_THROW((void)read_baseline(product(bad, "    double ovimel:baseline:cd = 0.3\n"
                                                "    string ovimel:baseline:cells = \"many\"\n")),
               base::ValueError);
  TempDir text("gates_read");
  EXPECT_THROW((void)read_baseline(product(text, "    string ovimel:baseline:cd = \"low\"\n")), base::TypeError);
}

TEST(ReadBaselineHistory, EntriesSplitIntoFourFields) {
  TempDir dir("gates_read");
  const auto root = product(dir, "",
                            "    string[] ovimel:baseline:history = [\"a|b|c\", \"t|g|aero,dynamics|x | y\", "
                            "\"t2|no-git||\", \"t3|g|d|s|more\"]\n");
  const std::vector<BaselineHistoryRecord> want = {
      {"t", "g", "aero,dynamics", "x | y"},  // the three-field entry is skipped
      {"t2", "no-git", "", ""},
      {"t3", "g", "d", "s|more"},
  };
  EXPECT_EQ(read_baseline_history(root), want);
  const base::Record record = want[0];
  EXPECT_EQ(record.dump(), R"({"timestamp":"t","git_commit":"g","domains":"aero,dynamics","summary":"x | y"})");
}

TEST(ReadBaselineHistory, NamespacedAttributeChosenByExistence) {
  {
    TempDir dir("gates_read");
    const auto root = product(dir, "", "    string[] ovimel:baseline:history = []\n"
                                       "    string[] baselineHistory = [\"a|b|c|d\"]\n");
    EXPECT_TRUE(read_baseline_history(root).empty());
  }
  {
    TempDir dir("gates_read");
    const auto root = product(dir, "", "    string[] ovimel:baseline:history\n"
                                       "    string[] baselineHistory = [\"a|b|c|d\"]\n");
    EXPECT_TRUE(read_baseline_history(root).empty());
  }
  {
    TempDir dir("gates_read");
    const auto root = product(dir, "", "    string[] baselineHistory = [\"a|b|c|d\", \"e|f|g|h\"]\n");
    EXPECT_EQ(read_baseline_history(root),
              (std::vector<BaselineHistoryRecord>{{"a", "b", "c", "d"}, {"e", "f", "g", "h"}}));
  }
  {
    TempDir dir("gates_read");
    EXPECT_TRUE(read_baseline_history(product(dir, "")).empty());
  }
}

}  // namespace
}  // namespace core::gates
