// Promotion (what lands in which layer, the history entry and the printed
// line, read back through the readers) and the comparison text.
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/errors.h"
#include "base/log.h"
#include "core/gates/gates.h"
#include "platform/git.h"
#include "platform/schema_migration.h"
#include "tests/fake_gateway/fake_tools.h"
#include "tests/support/temp_dir.h"
#include "usd/errors.h"
#include "usd/layer.h"
#include "usd/layer_registry.h"

namespace core::gates {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using test_support::read_text;
using test_support::TempDir;

// 2026-04-19T05:41:09.123456+00:00
const base::SystemTime kNow =
    std::chrono::sys_days{std::chrono::year{2026} / std::chrono::April / 19} + 5h + 41min + 9s + 123456us;
constexpr const char* kStamp = "2026-04-19T05:41:09.123456+00:00";

const base::Record kAero = {{"cd", 0.312345}, {"cl", 0.012345}, {"cm_pitch", 0.001}, {"cells", 1234567}};
const base::Record kDynamics = {{"lateral_g", 0.85}, {"yaw_rate_dps", 25.3}, {"roll_angle_deg", 3.21}};

base::Record merged(base::Record a, const base::Record& b) {
  for (const auto& [k, v] : b.items()) a[k] = v;
  return a;
}

// The attribute names of the "Car" spec in `file`, in authored order, and the
// default of one of them as a record (null when absent or without a value).
std::vector<std::string> names(const std::filesystem::path& file) {
  std::shared_ptr<usd::Layer> layer = usd::find_or_open_layer(file);
  usd::PrimSpec* spec = layer->prim_at_path(usd::Path::from_string("/Car"));
  return spec ? spec->property_names() : std::vector<std::string>{};
}
base::Record value(const std::filesystem::path& file, const std::string& name) {
  std::shared_ptr<usd::Layer> layer = usd::find_or_open_layer(file);
  usd::PrimSpec* spec = layer->prim_at_path(usd::Path::from_string("/Car"));
  const usd::AttributeSpec* attr = spec ? spec->attribute(name) : nullptr;
  if (attr == nullptr || !attr->default_value()) return nullptr;
  return platform::value_to_record(*attr->default_value());
}
std::string type_of(const std::filesystem::path& file, const std::string& name) {
  std::shared_ptr<usd::Layer> layer = usd::find_or_open_layer(file);
  const usd::AttributeSpec* attr = layer->prim_at_path(usd::Path::from_string("/Car"))->attribute(name);
  return attr ? attr->type_name() : "";
}

class WriteBaselineTest : public ::testing::Test {
 protected:
  WriteBaselineTest() {
    fake_tools::write_fake_command(bin_.path(), "git", {{"*", {.out = "1a2b3c4\n"}}});
    dir_.write("layers/design_intent.usda", "#usda 1.0\n\nover \"Car\"\n{\n}\n");
    dir_.write("layers/prototype.usda", "#usda 1.0\n\nover \"Car\"\n{\n}\n");
  }

  // The root layer "car.usda" (default prim "Car") over `sublayers`.
  std::filesystem::path root(const std::string& sublayers = "@./layers/design_intent.usda@, @./layers/prototype.usda@",
                             const std::string& default_prim = "    defaultPrim = \"Car\"\n") {
    return dir_.write("car.usda", "#usda 1.0\n(\n" + default_prim + "    subLayers = [" + sublayers +
                                      "]\n)\n\ndef Xform \"Car\"\n{\n    double length = 4.8\n}\n");
  }
  std::filesystem::path proto() const { return dir_ / "layers/prototype.usda"; }
  int git_calls() const { return static_cast<int>(fake_tools::recorded_calls(bin_.path(), "git").size()); }

  base::ScopedFakeClock clock_{kNow};
  TempDir dir_{"gates_write"};
  TempDir bin_{"gates_bin"};
  fake_tools::ScopedPathPrefix path_{bin_.path()};
  base::ScopedLogCapture log_{base::LogLevel::debug};
  std::ostringstream out_;
};

TEST_F(WriteBaselineTest, AeroPromotionGoldenLineEntryAndAttributes) {
  const auto file = root();
  const std::string root_before = read_text(file);
  write_baseline(file, kAero, {.out = out_});
  EXPECT_EQ(out_.str(), "Baseline updated [aero]: Cd=0.312345 Cl=0.012345 (1,234,567 cells)\n");
  EXPECT_EQ(read_text(file), root_before);  // only the prototype layer is written
  EXPECT_THAT(names(proto()), ElementsAre("ovimel:baseline:cd", "ovimel:baseline:cl", "ovimel:baseline:cm_pitch",
                                          "ovimel:baseline:cells", "ovimel:baseline:timestamp",
                                          "ovimel:baseline:gate_status", "ovimel:baseline:domains",
                                          "ovimel:baseline:history"));
  EXPECT_EQ(type_of(proto(), "ovimel:baseline:cells"), "int");
  EXPECT_EQ(type_of(proto(), "ovimel:baseline:history"), "string[]");
  EXPECT_EQ(value(proto(), "ovimel:baseline:cells"), 1234567);
  EXPECT_EQ(value(proto(), "ovimel:baseline:history"),
            base::Record::array({std::string(kStamp) + "|1a2b3c4|aero|Cd=0.312345 Cl=0.012345 (1,234,567 cells)"}));
  EXPECT_EQ(git_calls(), 1);
  EXPECT_EQ(fake_tools::recorded_calls(bin_.path(), "git")[0], (std::vector<std::string>{"rev-parse", "--short", "HEAD"}));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(WriteBaselineTest, PromotionsReadBackAndKeepTheOtherDomain) {
  const auto file = root();
  write_baseline(file, merged(kAero, kDynamics), {.out = out_});
  EXPECT_EQ(out_.str(), "Baseline updated [aero,dynamics]: Cd=0.312345 Cl=0.012345 (1,234,567 cells) | "
                        "lat_g=0.8500 yaw=25.3dps roll=3.21deg\n");
  EXPECT_THAT(names(proto()),
              ElementsAre("ovimel:baseline:cd", "ovimel:baseline:cl", "ovimel:baseline:cm_pitch",
                          "ovimel:baseline:cells", "ovimel:baseline:lateral_g", "ovimel:baseline:yaw_rate_dps",
                          "ovimel:baseline:roll_angle_deg", "ovimel:baseline:timestamp",
                          "ovimel:baseline:gate_status", "ovimel:baseline:domains", "ovimel:baseline:history"));
  const Baseline first{0.312345, 0.012345, 0.001, 1234567, 0.85, 25.3, 3.21, kStamp, "all_passed", "aero,dynamics"};
  EXPECT_EQ(read_baseline(file), first);

  clock_.advance(1h);
  write_baseline(file, {{"lateral_g", 0.9}, {"yaw_rate_dps", 24}, {"roll_angle_deg", 3.5}, {"cd", nullptr}},
                 {.out = out_});
  Baseline second = first;
  second.lateral_g = 0.9;
  second.yaw_rate_dps = 24.0;
  second.roll_angle_deg = 3.5;
  second.timestamp = "2026-04-19T06:41:09.123456+00:00";
  second.domains = "dynamics";
  EXPECT_EQ(read_baseline(file), second);  // the aerodynamic baseline stays
  EXPECT_EQ(read_baseline_history(file),
            (std::vector<BaselineHistoryRecord>{
                {kStamp, "1a2b3c4", "aero,dynamics",
                 "Cd=0.312345 Cl=0.012345 (1,234,567 cells) lat_g=0.8500 yaw=25.3dps roll=3.21deg"},
                {"2026-04-19T06:41:09.123456+00:00", "1a2b3c4", "dynamics", "lat_g=0.9000 yaw=24.0dps roll=3.50deg"},
            }));
}

TEST_F(WriteBaselineTest, NeitherDomainStillRecordsAPromotion) {
  const auto file = root();
  clock_.advance(-123456us);  // a whole second: no fraction in the stamp
  write_baseline(file, {{"cd", nullptr}, {"lateral_g", 0}}, {.out = out_});
  EXPECT_EQ(out_.str(), "Baseline updated []: \n");
  EXPECT_THAT(names(proto()), ElementsAre("ovimel:baseline:timestamp", "ovimel:baseline:gate_status",
                                          "ovimel:baseline:domains", "ovimel:baseline:history"));
  EXPECT_EQ(value(proto(), "ovimel:baseline:domains"), "");
  EXPECT_EQ(value(proto(), "ovimel:baseline:history"), base::Record::array({"2026-04-19T05:41:09+00:00|1a2b3c4||"}));
  // A negative lateral_g is no dynamics part either.
  write_baseline(file, {{"lateral_g", -0.4}}, {.out = out_});
  EXPECT_EQ(value(proto(), "ovimel:baseline:lateral_g"), nullptr);
}

TEST_F(WriteBaselineTest, FractionalCellCountStoredCutShownAsGiven) {
  const auto file = root();
  base::Record run = kAero;
  run["cells"] = 1500000.7;
  write_baseline(file, run, {.out = out_});
  EXPECT_EQ(value(proto(), "ovimel:baseline:cells"), 1500000);
  EXPECT_EQ(out_.str(), "Baseline updated [aero]: Cd=0.312345 Cl=0.012345 (1,500,000.7 cells)\n");
}

TEST_F(WriteBaselineTest, WhichLayerReceivesTheBaseline) {
  {
    const auto file = root("@./layers/design_intent.usda@");
    write_baseline(file, kAero, {.out = out_});
    EXPECT_EQ(value(file, "ovimel:baseline:cd"), 0.312345);
    EXPECT_EQ(value(proto(), "ovimel:baseline:cd"), nullptr);
  }
  {
    TempDir other("gates_write");
    other.write("a_prototype_v2.usda", "#usda 1.0\n\nover \"Car\"\n{\n}\n");
    other.write("b_prototype.usda", "#usda 1.0\n\nover \"Car\"\n{\n}\n");
    const auto file = other.write("car.usda", "#usda 1.0\n(\n    defaultPrim = \"Car\"\n    subLayers = "
                                              "[@a_prototype_v2.usda@, @b_prototype.usda@]\n)\n\ndef \"Car\"\n{\n}\n");
    write_baseline(file, kAero, {.out = out_});
    EXPECT_EQ(value(other / "a_prototype_v2.usda", "ovimel:baseline:cd"), 0.312345);
    EXPECT_EQ(value(other / "b_prototype.usda", "ovimel:baseline:cd"), nullptr);
  }
  {
    // The qualifying sublayer's file is missing: the root layer receives it.
    TempDir other("gates_write");
    const auto file = other.write("car.usda", "#usda 1.0\n(\n    defaultPrim = \"Car\"\n    subLayers = "
                                              "[@gone_prototype.usda@]\n)\n\ndef \"Car\"\n{\n}\n");
    write_baseline(file, kAero, {.out = out_});
    EXPECT_EQ(value(file, "ovimel:baseline:cd"), 0.312345);
  }
}

TEST_F(WriteBaselineTest, LegacyHistoryAndExistingTypesAreKept) {
  dir_.write("layers/prototype.usda",
             "#usda 1.0\n\nover \"Car\"\n{\n    float ovimel:baseline:cd = 0.5\n"
             "    token ovimel:baseline:gate_status = \"old\"\n    string[] baselineHistory = [\"old|abc|aero|x\"]\n}\n");
  const auto file = root();
  write_baseline(file, kAero, {.out = out_});
  EXPECT_EQ(type_of(proto(), "ovimel:baseline:cd"), "float");
  EXPECT_EQ(value(proto(), "ovimel:baseline:cd"), static_cast<double>(0.312345f));
  EXPECT_EQ(type_of(proto(), "ovimel:baseline:gate_status"), "token");
  EXPECT_EQ(value(proto(), "baselineHistory").size(), 2u);
  EXPECT_EQ(type_of(proto(), "ovimel:baseline:history"), "");  // none created
  EXPECT_EQ(read_baseline_history(file).size(), 2u);
}

TEST_F(WriteBaselineTest, NoPrimSpecWritesNothingAndWarns) {
  {
    // The prototype layer has no "Car" spec; the root layer is not tried.
    dir_.write("layers/prototype.usda", "#usda 1.0\n");
    const auto file = root();
    const std::string before = read_text(proto());
    write_baseline(file, kAero, {.out = out_});
    EXPECT_EQ(read_text(proto()), before);
    EXPECT_EQ(value(file, "ovimel:baseline:cd"), nullptr);
    EXPECT_THAT(log_.lines(), ElementsAre("WARNING:ovimel_platform.core.gates:Baseline not written: " +
                                          std::filesystem::weakly_canonical(proto()).string() +
                                          " has no prim spec at '/Car'"));
    // Where nothing can be written the run is not examined: a run that could
    // not be promoted gives the same warning and no error.
    write_baseline(file, {{"cd", 0.3}, {"lateral_g", "high"}}, {.out = out_});
    EXPECT_EQ(log_.lines().size(), 2u);
    EXPECT_EQ(log_.lines().back(), log_.lines().front());
  }
  {
    // No default prim: the path is empty.
    const auto file = root("@./layers/design_intent.usda@", "");
    write_baseline(file, kAero, {.out = out_});
    EXPECT_EQ(log_.lines().back(), "WARNING:ovimel_platform.core.gates:Baseline not written: " +
                                       std::filesystem::weakly_canonical(file).string() + " has no prim spec at ''");
  }
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(git_calls(), 0);
}

TEST_F(WriteBaselineTest, FailedPromotionLeavesTheLayerCleanInMemoryAndOnDisk) {
  dir_.write("layers/prototype.usda",
             "#usda 1.0\n\nover \"Car\"\n{\n    double ovimel:baseline:timestamp = 1\n}\n");
  const auto file = root();
  const std::string before = read_text(proto());
  // A caller holding the layer open sees no half promotion either.
  const std::shared_ptr<usd::Layer> held = usd::find_or_open_layer(proto());
  auto expect_clean = [&] {
    EXPECT_EQ(read_text(proto()), before);
    EXPECT_FALSE(held->dirty());
    EXPECT_THAT(held->prim_at_path(usd::Path::from_string("/Car"))->property_names(),
                ElementsAre("ovimel:baseline:timestamp"));
  };
  struct Bad { base::Record run; std::string message; };
  const Bad missing[] = {
      {{{"cd", 0.3}, {"cm_pitch", 0.0}, {"cells", 1}}, "sim_result has no 'cl'"},
      {{{"cd", 0.3}, {"cl", 0.0}, {"cm_pitch", 0.0}}, "sim_result has no 'cells'"},
      {merged(kAero, {{"lateral_g", 0.9}, {"roll_angle_deg", 3}}), "sim_result has no 'yaw_rate_dps'"},
  };
  for (const Bad& b : missing) {
    SCOPED_TRACE(b.message);
    EXPECT_THAT([&] { write_baseline(file, b.run, {.out = out_}); }, ThrowsMessage<base::KeyError>(StrEq(b.message)));
    expect_clean();
  }
  EXPECT_THAT([&] { write_baseline(file, merged(kAero, {{"cells", 3000000000LL}}), {.out = out_}); },
              ThrowsMessage<base::ValueError>(StrEq("cells out of range for an int attribute: 3000000000")));
  EXPECT_THAT([&] { write_baseline(file, merged(kAero, {{"cells", -2147483649.5}}), {.out = out_}); },
              ThrowsMessage<base::ValueError>(StrEq("cells out of range for an int attribute: -2147483649.5")));
  EXPECT_THAT([&] { write_baseline(file, merged(kAero, {{"cells", "12"}}), {.out = out_}); },
              ThrowsMessage<base::TypeError>(StrEq("cells must be an int or a float, not 'str'")));
  EXPECT_THAT([&] { write_baseline(file, {{"lateral_g", nullptr}}, {.out = out_}); },
              ThrowsMessage<base::TypeError>(StrEq("'>' not supported between instances of 'NoneType' and 'int'")));
  EXPECT_THROW(write_baseline(file, merged(kAero, {{"cl", nullptr}}), {.out = out_}), base::TypeError);
  // The aerodynamic values are read before dynamics are asked about.
  EXPECT_THAT([&] { write_baseline(file, {{"cd", 0.3}, {"lateral_g", nullptr}}, {.out = out_}); },
              ThrowsMessage<base::KeyError>(StrEq("sim_result has no 'cl'")));
  expect_clean();
  // The aerodynamic values fit, the existing double timestamp does not take a text.
  EXPECT_THAT([&] { write_baseline(file, kAero, {.out = out_}); },
              ThrowsMessage<usd::AuthoringError>(StrEq(
                  "value of type string does not fit attribute /Car.ovimel:baseline:timestamp of type double")));
  expect_clean();
  EXPECT_EQ(out_.str(), "");
  // A cell count at the int range's edge is fine.
  dir_.write("layers/prototype.usda", "#usda 1.0\n\nover \"Car\"\n{\n}\n");
  held->reload();
  write_baseline(file, merged(kAero, {{"cells", 2147483647}}), {.out = out_});
  EXPECT_EQ(value(proto(), "ovimel:baseline:cells"), 2147483647);
}

TEST_F(WriteBaselineTest, NoGitGivesNoGit) {
  fake_tools::write_fake_command(bin_.path(), "git", {{"*", {.out = "1a2b3c4\n", .exit_code = 1}}});
  const auto file = root();
  write_baseline(file, kAero, {.out = out_});
  EXPECT_EQ(read_baseline_history(file).at(0).git_commit, "no-git");
}

TEST(ShortGitCommit, SourceRootOutsideAWorkingTreeGivesNoGit) {
  base::ScopedFakeClock clock{kNow};
  TempDir plain("gates_nogit");
  platform::ScopedSourceRoot source(plain.path());
  TempDir dir("gates_write");
  const auto file = dir.write("car.usda", "#usda 1.0\n(\n    defaultPrim = \"Car\"\n)\n\ndef \"Car\"\n{\n}\n");
  std::ostringstream out;
  write_baseline(file, kDynamics, {.out = out});
  EXPECT_EQ(read_baseline_history(file),
            (std::vector<BaselineHistoryRecord>{{kStamp, "no-git", "dynamics", "lat_g=0.8500 yaw=25.3dps roll=3.21deg"}}));
}

// ---- comparison ----------------------------------------------------------

const Baseline kBaseline{0.31, 0.04, 0.0, 1000000, 0.85, 25.0, 3.2, kStamp, "all_passed", "aero,dynamics"};

TEST(DiffBaseline, GoldenNineLines) {
  const base::Record run = {{"cd", 0.30},      {"cl", 0.05},          {"cm_pitch", -0.02},      {"cells", 1200000},
                            {"lateral_g", 0.9}, {"yaw_rate_dps", 24.0}, {"roll_angle_deg", 3.5}};
  EXPECT_EQ(diff_baseline(run, kBaseline),
            "BASELINE COMPARISON:\n"
            "  Cd: 0.300000 (baseline 0.310000, -0.010000, -3.2% — improved)\n"
            "  Cl: 0.050000 (baseline 0.040000, +0.010000, +25.0% — regressed)\n"
            "  CmPitch: -0.020000 (no baseline)\n"
            "  Final cells: 1,200,000 (baseline 1,000,000, +200,000)\n"
            "  Lateral G: 0.9000 (baseline 0.8500, +0.0500, +5.9%)\n"
            "  Yaw Rate: 24.0000 (baseline 25.0000, -1.0000, -4.0%)\n"
            "  Roll Angle: 3.5000 (baseline 3.2000, +0.3000, +9.4%)\n"
            "  Baseline from: 2026-04-19T05:41:09.123456+00:00\n"
            "  Domains: aero,dynamics");
  // A whole float cell count is that integer.
  base::Record whole = run;
  whole["cells"] = 1200000.0;
  EXPECT_EQ(diff_baseline(whole, kBaseline), diff_baseline(run, kBaseline));
}

TEST(DiffBaseline, BlocksRowsAndWords) {
  Baseline no_cd = kBaseline;
  no_cd.cd = 0.0;
  no_cd.domains = "";
  // No aerodynamic lines without a Cd baseline; no dynamics lines without a run lateral_g.
  EXPECT_EQ(diff_baseline({{"cd", 0.3}}, no_cd), "BASELINE COMPARISON:\n  Baseline from: " + std::string(kStamp));
  Baseline no_stamp = no_cd;
  no_stamp.timestamp = "";
  EXPECT_EQ(diff_baseline(base::Record::object(), no_stamp), "BASELINE COMPARISON:\n  Baseline from: ");

  const std::string text = diff_baseline({{"cd", 0.31}, {"cl", -0.03}}, kBaseline);
  EXPECT_THAT(text, ::testing::HasSubstr("  Cd: 0.310000 (baseline 0.310000, +0.000000, +0.0% — regressed)\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("  Cl: -0.030000 (baseline 0.040000, -0.070000, -175.0% — improved)\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("  CmPitch: 0.000000 (no baseline)\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("  Final cells: 0 (baseline 1,000,000, -1,000,000)\n"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("Lateral G")));
}

TEST(DiffBaseline, BadValues) {
  EXPECT_THAT([] { (void)diff_baseline({{"cd", 0.3}, {"cells", 1500000.7}}, kBaseline); },
              ThrowsMessage<base::ValueError>(StrEq("cells must be a whole number, not 1500000.7")));
  EXPECT_THAT([] { (void)diff_baseline({{"cd", 0.3}, {"cl", "0.05"}}, kBaseline); },
              ThrowsMessage<base::TypeError>(StrEq("unsupported operand type(s) for -: 'str' and 'float'")));
  EXPECT_THAT([] { (void)diff_baseline({{"cd", 0.3}, {"cells", nullptr}}, kBaseline); },
              ThrowsMessage<base::TypeError>(StrEq("unsupported operand type(s) for -: 'NoneType' and 'int'")));
  EXPECT_THAT([] { (void)diff_baseline({{"lateral_g", "0.9"}}, kBaseline); },
              ThrowsMessage<base::TypeError>(StrEq("'>' not supported between instances of 'str' and 'int'")));
  // The aerodynamic rows come before the dynamics question.
  EXPECT_THAT([] { (void)diff_baseline({{"cd", 0.3}, {"cl", "0.05"}, {"lateral_g", "0.9"}}, kBaseline); },
              ThrowsMessage<base::TypeError>(StrEq("unsupported operand type(s) for -: 'str' and 'float'")));
}

}  // namespace
}  // namespace core::gates
