// A trajectory writer for tests: records every call in order and writes
// nothing, or throws on request.
//
//   auto fake = std::make_shared<platform::FakeTrajectoryWriter>();
//   platform::ScopedService<platform::TrajectoryWriter> use(platform::trajectory_writer(), fake);
//   ... code under test ...
//   EXPECT_EQ(fake->calls().at(0).manoeuvre, "step_steer");
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "platform/trajectory_writer.h"

namespace platform {

class FakeTrajectoryWriter final : public TrajectoryWriter {
 public:
  // One call as the fake saw it.
  struct Call {
    std::filesystem::path run_dir;
    base::Record time_series;
    std::string manoeuvre;
    std::string vehicle_name;
  };

  // Every later call is recorded and then throws base::RuntimeError(message).
  void fail_with(std::string message);

  void write_trajectory_layer(const std::filesystem::path& run_dir, const base::Record& time_series,
                              const std::string& manoeuvre, const std::string& vehicle_name) override;

  [[nodiscard]] const std::vector<Call>& calls() const { return calls_; }

 private:
  std::optional<std::string> failure_;
  std::vector<Call> calls_;
};

}  // namespace platform
