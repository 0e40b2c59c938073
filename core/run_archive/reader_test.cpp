// The run file reader and locator: which file a run identifier finds, and
// what is read back from hand-written run files.
#include <filesystem>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/run_archive/run_archive.h"
#include "core/run_archive/test_product.h"

namespace core::run_archive {
namespace {

using testing::Product;

// Two runs, no default prim, no rate (time codes are read as hundredths).
constexpr std::string_view kTwoRuns = R"(#usda 1.0
(
    timeCodesPerSecond = 0
)

def Scope "Notes"
{
}

def Xform "Coupe"
{
    def Scope "SimulationRuns"
    {
        def Scope "run_a"
        {
            double ovimel:ts:lateral_g.timeSamples = {
                10: 0.5,
                0: 0.25,
            }
            double ovimel:ts:yaw_rate_dps.timeSamples = {
                5: 1,
            }
            double ovimel:ts:speed_kmh = 5
            double ovimel:ts:ground_z = None

            def Scope "Wheels"
            {
                def Scope "wheel_rear_left"
                {
                    double ovimel:ts:omega_y.timeSamples = {
                        0: 3,
                    }
                }

                def Scope "wheel_front_left"
                {
                }
            }
        }

        def Scope "run_b"
        {
            string ovimel:run:manoeuvre = "lane_change"
            int ovimel:run:solver = 7
            double ovimel:ts:roll_angle_deg.timeSamples = {
                0: 1,
                25: 2,
            }
        }
    }
}
)";

// A run file of the older flat form, with a default prim and a rate of 50.
constexpr std::string_view kFlat = R"(#usda 1.0
(
    defaultPrim = "Sedan"
    timeCodesPerSecond = 50
)

def "Sedan"
{
    def Scope "SimulationRuns"
    {
        def Scope "run_old"
        {
            string ovimel:run:timestamp = "20250101T000000"
            double ovimel:ts:lateral_g.timeSamples = {
                0: 0.1,
                50: 0.2,
            }
        }
    }
}
)";

class ReaderTest : public ::testing::Test {
 protected:
  ReaderTest() {
    product_.write("sedan/simulation_runs/chrono/20260419T051010/result.usda", kTwoRuns);
    product_.write("sedan/simulation_runs/chrono/20260419T051011/trajectory.usda", "#usda 1.0\n");  // no run file
    product_.write("sedan/simulation_runs/chrono/loose.usda", kTwoRuns);
    product_.write("sedan/simulation_runs/workflows/20260101T000000/result.usda", kTwoRuns);
    product_.write("sedan/simulation_runs/notes.txt", "not a folder");
    product_.write("sedan/simulation_runs/run_old.usda", kFlat);
    product_.write("sedan/simulation_runs/.usda", kFlat);
    product_.write("sedan/outside.usda", kFlat);
  }
  Product product_;
};

TEST_F(ReaderTest, LocatorFindsFoldersByFragmentOrIdentifierAndFlatFilesByName) {
  const auto runs = product_.dir() / "simulation_runs";
  const auto stamp = runs / "chrono/20260419T051010/result.usda";
  struct Case {
    std::string run_id;
    std::optional<std::filesystem::path> want;
  };
  const Case cases[] = {
      {"run_cruise_20260419T051010", stamp},  // the identifier the writer returns ends with "_<stamp>"
      {"20260419T051010", stamp},             // the stamp is part of the folder's path
      {"chrono/2026", stamp},                 // so is any other fragment
      {"run_x_20260419T051011", std::nullopt},  // that folder holds no run file
      {"run_x_20260101T000000", std::nullopt},  // "workflows" is never searched
      {"run_old", runs / "run_old.usda"},
      {"", runs / ".usda"},                   // no folder matches an empty identifier
      {"../outside", std::nullopt},           // never a flat file outside simulation_runs/
      {"loose", std::nullopt},                // files in solver folders are not runs
      {"nothing", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run_id);
    EXPECT_EQ(detail::find_run_result(product_.dir(), c.run_id), c.want);
  }
  EXPECT_EQ(detail::find_run_result(product_.path(), "run_old"), std::nullopt);  // no simulation_runs here
}

TEST_F(ReaderTest, SeriesTimeAndWheels) {
  const auto file = product_.dir() / "simulation_runs/chrono/20260419T051010/result.usda";
  struct Case {
    std::string run_id;
    std::optional<std::vector<std::string>> keys;
    std::string want;
  };
  const Case cases[] = {
      // The five run series by default; a default-only series gives an empty
      // list, a blocked one is left out; "time" from the first with samples.
      {"run_a", std::nullopt,
       R"({"manoeuvre": "", "solver": "", "timestamp": "", "lateral_g": [0.25, 0.5], "yaw_rate_dps": [1.0],
           "speed_kmh": [], "time": [0.0, 0.1], "wheels": {"wheel_rear_left": {"omega_y": [3.0]}}})"},
      {"run_a", std::vector<std::string>{},
       R"({"manoeuvre": "", "solver": "", "timestamp": "", "time": [],
           "wheels": {"wheel_rear_left": {"omega_y": [3.0]}}})"},
      {"run_a", std::vector<std::string>{"missing", "speed_kmh", "yaw_rate_dps", "lateral_g"},
       R"({"manoeuvre": "", "solver": "", "timestamp": "", "speed_kmh": [], "yaw_rate_dps": [1.0],
           "lateral_g": [0.25, 0.5], "time": [0.05], "wheels": {"wheel_rear_left": {"omega_y": [3.0]}}})"},
      // The identifier selects the run prim; a non-text value is read as its text.
      {"run_b", std::nullopt,
       R"({"manoeuvre": "lane_change", "solver": "7", "timestamp": "", "roll_angle_deg": [1.0, 2.0],
           "time": [0.0, 0.25]})"},
      // An identifier that names no run of the file reads the first run.
      {"run_zzz", std::vector<std::string>{"yaw_rate_dps"},
       R"({"manoeuvre": "", "solver": "", "timestamp": "", "yaw_rate_dps": [1.0], "time": [0.05],
           "wheels": {"wheel_rear_left": {"omega_y": [3.0]}}})"},
      {"", std::vector<std::string>{}, R"({"manoeuvre": "", "solver": "", "timestamp": "", "time": [],
           "wheels": {"wheel_rear_left": {"omega_y": [3.0]}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run_id);
    // Given by path: the identifier plays no part in finding the file.
    const RunReadback r =
        read_run_timeseries("no/such/product.usda", {.run_id = c.run_id, .keys = c.keys, .run_path = file});
    EXPECT_EQ(r.dump(), base::Record::parse(c.want).dump());
  }
}

TEST_F(ReaderTest, FlatRunsAndRunsNotFound) {
  // Found by name: the default prim names the product, the rate is the file's.
  EXPECT_EQ(read_run_timeseries(product_.root(), {.run_id = "run_old"}).dump(),
            base::Record::parse(R"({"manoeuvre": "", "solver": "", "timestamp": "20250101T000000",
                                    "lateral_g": [0.1, 0.2], "time": [0.0, 1.0]})")
                .dump());
  const auto empty = base::Record::object();
  product_.write("no_runs.usda", "#usda 1.0\ndef Xform \"P\"\n{\n    def Scope \"SimulationRuns\"\n    {\n    }\n}\n");
  product_.write("no_product.usda", "#usda 1.0\ndef Scope \"P\"\n{\n}\n");
  EXPECT_EQ(read_run_timeseries(product_.root(), {.run_id = "nothing"}), empty);
  EXPECT_EQ(read_run_timeseries(product_.root(), {.run_path = product_ / "missing.usda"}), empty);
  EXPECT_EQ(read_run_timeseries(product_.root(), {.run_path = product_ / "no_runs.usda"}), empty);
  EXPECT_EQ(read_run_timeseries(product_.root(), {.run_path = product_ / "no_product.usda"}), empty);
  EXPECT_EQ(read_run_timeseries(product_ / "elsewhere/p.usda", {.run_id = "run_old"}), empty);
  // An empty path counts as none: the search runs.
  EXPECT_EQ(read_run_timeseries(product_.root(), {.run_id = "run_old", .run_path = std::filesystem::path()})["time"],
            base::Record::parse("[0.0, 1.0]"));
}

}  // namespace
}  // namespace core::run_archive
