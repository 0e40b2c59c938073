// The `twin_model` command: exit codes, the JSON dump and the diff table byte
// for byte, and the dispatch between --write and --diff.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "core/twin_model/test_support.h"
#include "core/twin_model/twin_model.h"
#include "tests/support/unprivileged.h"

namespace core::twin_model {
namespace {

using testing::read_text;
using testing::TempDir;

struct Outcome {
  int code;
  std::string out;
  std::string err;
};
Outcome run_command(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int code = twin_model_main(args, out, err);
  return {code, out.str(), err.str()};
}

TEST(TwinModelCommand, NoArgumentsPrintsUsage) {
  const Outcome r = run_command({});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "Usage: twin_model <vehicle.usda> [--write Cd Cl CmPitch] [--diff competitor_name] [--validate]\n");
  EXPECT_EQ(r.err, "");
}

TEST(TwinModelCommand, DumpsTheVehicleRecordAsJson) {
  TempDir dir;
  const auto file = dir.write("car.usda",
                              "#usda 1.0\n(\n    defaultPrim = \"Car_1\"\n)\n\ndef Xform \"Car_1\"\n{\n"
                              "    double cdTolerance = 0.01\n    double frontalArea = 2\n"
                              "    string[] resultsHistory = [\"a|b\", \"say \\\"hi\\\"\\\\\"]\n"
                              "    string vehicleName = \"Caf\u00e9 \u2013 \u00fc\"\n    int vehicleMass = 1500\n}\n");
  const std::string want_head = "{\n  \"vehicle_name\": \"Caf\\u00e9 \\u2013 \\u00fc\",\n  \"body_style\": \"\",\n"
                                "  \"usd_file\": \"" + file.string() + "\",\n  \"layered\": false,\n"
                                "  \"frontal_area\": 2.0,\n  \"mass\": 1500,\n";
  const std::string want_middle =
      "  \"target_cd\": 0.35,\n  \"target_cl\": 0.0,\n  \"target_cm\": 0.0,\n  \"target_cd_tol\": 0.01,\n"
      "  \"target_cl_tol\": null,\n";
  const std::string want_history =
      "  \"last_updated\": \"\",\n  \"results_history\": [\n    \"a|b\",\n    \"say \\\"hi\\\"\\\\\"\n  ],\n"
      "  \"manufacturing_pn\": \"\",\n";
  const std::string want_tail =
      "  \"target_yaw_rate_dps\": 15.0,\n  \"target_roll_angle_deg\": 3.0,\n  \"benchmark_cd\": null,\n"
      "  \"benchmark_cl\": null,\n  \"benchmark_cm\": null,\n  \"benchmark_source\": \"\",\n  \"vin\": \"\",\n"
      "  \"solver_case_template\": \"ahmed\",\n  \"battery_capacity_kwh\": null,\n  \"rolling_resistance\": null,\n"
      "  \"cad_source\": \"\"\n}\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{file.string()},
                                               std::vector<std::string>{file.string(), "--validate"}}) {
    const Outcome r = run_command(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, ::testing::StartsWith(want_head));
    EXPECT_THAT(r.out, ::testing::HasSubstr(want_middle));
    EXPECT_THAT(r.out, ::testing::HasSubstr(want_history));
    EXPECT_THAT(r.out, ::testing::EndsWith(want_tail));
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 50);  // braces, 45 members, 3 more history lines
  }
}

TEST(TwinModelCommand, DiffTableAgainstACompetitor) {
  TempDir dir;
  const auto root = dir.copy_example("sedan") / "sedan.usda";
  const Outcome r = run_command({root.string(), "--diff", "Competitor_A"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "\n"
            "Attribute                   OVM Form-K Competitor_A      Delta\n"
            "--------------------------------------------------------------\n"
            "currentCd                        0.285         0.23    +0.0550\n"
            "frontalArea                       2.31         2.22    +0.0900\n"
            "height                            1.46         1.44    +0.0200\n"
            "length                            4.91         4.69    +0.2200\n"
            // schema attributes both prims have: Xform and Scope are Imageable
            "purpose                        default      default          \u2014\n"
            "vehicleName               OVM Form-K Sedan Competitor A Model 3-class          \u2014\n"
            "visibility                   inherited    inherited          \u2014\n"
            "wheelbase                         2.92         2.88    +0.0400\n"
            "width                             1.87         1.85    +0.0200\n");
}

TEST(TwinModelCommand, ErrorsEndWithExitStatusOne) {
  TempDir dir;
  const auto root = dir.copy_example("sedan") / "sedan.usda";
  const auto proto = root.parent_path() / "layers" / "prototype.usda";
  const std::string proto_before = read_text(proto);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      // a bad coefficient is found before the product is touched
      {{root.string(), "--write", "0.3", "0.1", "x"}, "could not convert string to float: 'x'\n"},
      {{root.string(), "--write", "0.3"}, "--write needs three values: Cd Cl CmPitch\n"},
      {{root.string(), "--diff"}, "--diff needs a competitor name\n"},
      {{root.string(), "--diff", "Nobody"},
       "Competitor 'Nobody' not found. Available: ['Competitor_A', 'Competitor_B']\n"},
      {{root.string(), "--diff", "../x"}, "Invalid competitor name: '../x'\n"},
      {{(dir / "missing.usda").string()}, "Failed to open USD: " + (dir / "missing.usda").string() + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Outcome r = run_command(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(read_text(proto), proto_before);
}

// The stage's composition problems go to standard error, once per run, and the
// command goes on.
TEST(TwinModelCommand, CompositionWarningsArePrintedOnStandardError) {
  TempDir dir;
  const auto root = dir.write("car.usda",
                              "#usda 1.0\n(\n    defaultPrim = \"Car\"\n"
                              "    subLayers = [\n        @./a.usda@\n    ]\n)\n\n"
                              "def Xform \"Car\"\n{\n    double frontalArea = 2\n}\n");
  dir.write("a.usda", "#usda 1.0\n(\n    subLayers = [\n        @./car.usda@\n    ]\n)\n");
  const std::string warning = "twin_model: warning: " + (dir / "a.usda").string() +
                              ": sublayer @./car.usda@ skipped: it lists itself through its sublayers (cycle)\n";
  using Args = std::vector<std::string>;
  for (const Args& args : {Args{root.string()}, Args{root.string(), "--write", "0.3", "0.1", "0"}}) {
    SCOPED_TRACE(args.size());
    const Outcome r = run_command(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, warning);
  }
  EXPECT_EQ(load_product(root)["current_cd"], 0.3);
}

// A prototype layer that is a FIFO is refused at once, before any lock is
// taken: no write, and no writer of the product waits on it.
TEST(TwinModelCommand, WriteRefusesAPrototypeLayerThatIsNotARegularFile) {
  TempDir dir;
  const auto root = dir.copy_example("sedan") / "sedan.usda";
  const auto proto = root.parent_path() / "layers" / "prototype.usda";
  const std::string root_before = read_text(root);
  std::filesystem::remove(proto);
  ASSERT_EQ(::mkfifo(proto.c_str(), 0600), 0);
  const Outcome r = run_command({root.string(), "--write", "0.3", "0.1", "0"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::EndsWith("\n" + proto.string() + ": not a regular file\n"));
  EXPECT_EQ(read_text(root), root_before);
  EXPECT_TRUE(std::filesystem::is_fifo(proto));
  EXPECT_FALSE(std::filesystem::exists(root.parent_path() / "layers" / ".prototype.usda.lock"));
}

// Failures the product's files cause name the file: a root too large to
// hold ends the run; such a sublayer is a warning, and the run goes on.
TEST(TwinModelCommand, FilesTooLargeToHoldAreNamed) {
  TempDir dir;
  const auto huge = dir / "huge.usda";
  { std::ofstream(huge) << "#usda 1.0\n"; }
  std::filesystem::resize_file(huge, std::uintmax_t{1} << 40);
  const Outcome whole = run_command({huge.string()});
  EXPECT_EQ(whole.code, 1);
  EXPECT_EQ(whole.err, huge.string() + ": cannot read file: File too large\n");

  const auto root = dir.write("car.usda",
                              "#usda 1.0\n(\n    defaultPrim = \"Car\"\n    subLayers = [\n        @./huge.usda@\n    ]\n)\n\n"
                              "def Xform \"Car\"\n{\n    double frontalArea = 2\n}\n");
  const Outcome sub = run_command({root.string()});
  EXPECT_EQ(sub.code, 0);
  EXPECT_THAT(sub.err, ::testing::StartsWith("twin_model: warning: "));
  EXPECT_THAT(sub.err, ::testing::EndsWith(huge.string() + ": cannot read file: File too large\n"));
  EXPECT_THAT(sub.out, ::testing::HasSubstr("\"frontal_area\": 2.0"));
}

// A prototype layer the user may not write is left as it was.
TEST(TwinModelCommand, WriteLeavesAReadOnlyPrototypeLayerAsItWas) {
  TempDir dir;
  const auto root = dir.copy_example("sedan") / "sedan.usda";
  const auto proto = root.parent_path() / "layers" / "prototype.usda";
  const std::string proto_before = read_text(proto);
  std::filesystem::permissions(proto, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                          std::filesystem::perms::others_read);
  test_support::share_with_unprivileged_user(dir.path());
  const test_support::UnprivilegedRun run = test_support::run_unprivileged([&] {
    const Outcome r = run_command({root.string(), "--write", "0.3", "0.1", "0"});
    return std::to_string(r.code) + " " + r.err;
  });
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_EQ(run.result, "1 " + proto.string() + ": cannot save layer: no write permission for existing output file\n");
  EXPECT_EQ(read_text(proto), proto_before);
}

TEST(TwinModelCommand, WriteWinsOverDiff) {
  base::ScopedFakeClock clock;
  TempDir dir;
  const auto root = dir.copy_example("sedan") / "sedan.usda";
  const Outcome r = run_command({root.string(), "--diff", "Competitor_A", "--write", "0.29", "0.05", "0.01"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            " Writing to prototype layer: prototype.usda\n"
            " USD updated: sedan.usda\n"
            "   Cd=0.290000  Cl=0.050000  CmPitch=0.010000\n"
            "   history: 4 run(s) recorded\n");
  EXPECT_EQ(load_product(root)["current_cd"], 0.29);
}

}  // namespace
}  // namespace core::twin_model
