// The trajectory file listing, the switched-off writer and the quaternion
// helpers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/errors.h"
#include "base/json_text.h"
#include "tests/support/temp_dir.h"
#include "viz/trajectory/detail/quaternion.h"
#include "viz/trajectory/trajectory.h"

namespace viz::trajectory {
namespace {

namespace fs = std::filesystem;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(TrajectoryListing, SolversAndRunsInNameOrder) {
  test_support::TempDir dir("trajectory_list");
  const fs::path root = dir.write("sedan/sedan.usda", "#usda 1.0\n");
  const std::string layer = "#usda 1.0\n";
  dir.write("sedan/simulation_runs/openfoam/20260102T000000/trajectory.usda", layer);
  dir.write("sedan/simulation_runs/openfoam/20260101T000000/trajectory.usda", layer);
  dir.write("sedan/simulation_runs/chrono/20260301T120000/trajectory.usda", layer);
  dir.write("sedan/simulation_runs/chrono/20260301T120000/result.usda", layer);
  dir.write("sedan/simulation_runs/chrono/20260302T120000/result.usda", layer);  // no trajectory
  dir.write("sedan/simulation_runs/chrono/notes.txt", "a plain file in a solver folder\n");
  dir.write("sedan/simulation_runs/README", "a plain file among the solvers\n");
  dir.write("sedan/simulation_runs/workflows/20260101T000000/trajectory.usda", layer);  // never listed

  const fs::path runs = fs::weakly_canonical(dir.path()) / "sedan" / "simulation_runs";
  std::string want = "[";
  for (auto [solver, stamp] : {std::pair{"chrono", "20260301T120000"}, std::pair{"openfoam", "20260101T000000"},
                               std::pair{"openfoam", "20260102T000000"}}) {
    const fs::path run = runs / solver / stamp;
    if (want.size() > 1) want += ", ";
    want += R"({"solver": ")" + std::string(solver) + R"(", "timestamp": ")" + stamp + R"(", "path": ")" +
            (run / "trajectory.usda").string() + R"(", "run_dir": ")" + run.string() + R"("})";
  }
  want += "]";
  const std::vector<TrajectoryLayerInfo> found = list_trajectory_layers(root);
  EXPECT_EQ(base::json_text(base::Record(found)), want);
}

TEST(TrajectoryListing, NoRunsFolderGivesAnEmptyList) {
  test_support::TempDir dir("trajectory_list");
  EXPECT_TRUE(list_trajectory_layers(dir.write("sedan/sedan.usda", "#usda 1.0\n")).empty());
  dir.write("sedan/simulation_runs", "a file, not a folder\n");
  EXPECT_TRUE(list_trajectory_layers(dir.path() / "sedan" / "sedan.usda").empty());
}

TEST(TrajectoryWriter, IsSwitchedOff) {
  test_support::TempDir dir("trajectory_writer");
  const base::Record series = base::Record::parse(R"({"time": [0.0, 0.01], "speed": [0.0, 0.1]})");
  EXPECT_THAT([&] { write_trajectory_layer(dir.path() / "sedan.usda", series, "step_steer"); },
              ThrowsMessage<base::RuntimeError>(StrEq("trajectory persistence disabled — needs refactor over MCP")));
  EXPECT_THAT([&] { write_trajectory_layer(dir.path() / "sedan.usda", series, "step_steer", dir.path(), 29.97); },
              ThrowsMessage<base::RuntimeError>(StrEq("trajectory persistence disabled — needs refactor over MCP")));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_THAT([&] { write_trajectory_layer(dir.path() / "sedan.usda", base::Record::array(), "step_steer"); },
              ThrowsMessage<base::TypeError>(StrEq("time_series must be a dict, not 'list'")));
  EXPECT_THAT([&] { write_trajectory_layer(dir.path() / "sedan.usda", series, "step_steer", std::nullopt, "100"); },
              ThrowsMessage<base::TypeError>(StrEq("fps must be an int, not 'str'")));
}

TEST(TrajectoryQuaternions, ChronoOrderAndYaw) {
  EXPECT_EQ(detail::chrono_quat_to_gf(1.0, 0.0, 0.0, 0.0), (usd::Quatd{{1.0, 0.0, 0.0, 0.0}}));
  EXPECT_EQ(detail::chrono_quat_to_gf(2.0, 0.5, -1.0, 3.0), (usd::Quatd{{2.0, 0.5, -1.0, 3.0}}));  // not normalised
  EXPECT_EQ(detail::yaw_deg_to_quat(0.0), (usd::Quatd{{1.0, 0.0, 0.0, 0.0}}));
  const usd::Quatd q = detail::yaw_deg_to_quat(90.0);
  EXPECT_DOUBLE_EQ(q.v[0], std::sqrt(0.5));
  EXPECT_EQ(q.v[1], 0.0);
  EXPECT_EQ(q.v[2], 0.0);
  EXPECT_DOUBLE_EQ(q.v[3], std::sqrt(0.5));
}

}  // namespace
}  // namespace viz::trajectory
