// The platform's trajectory writer: turns one vehicle-dynamics run's time
// series into a trajectory layer inside a run directory. An outside component
// that belongs to the platform: nothing is installed by default.
//
//   auto writer = platform::trajectory_writer().get();   // ImportError when unset
//   writer->write_trajectory_layer(run_dir, series, "step_steer", "sedan");
#pragma once

#include <filesystem>
#include <string>

#include "base/record.h"
#include "platform/service.h"

namespace platform {

class TrajectoryWriter {
 public:
  virtual ~TrajectoryWriter() = default;
  // Writes the trajectory layer of the run `manoeuvre` of the vehicle
  // `vehicle_name` from `time_series` (a record of named sample lists) into
  // `run_dir`. What is written, and whether the directory is created, is the
  // writer's own business. Errors are thrown (base::Error kinds or the file
  // system's).
  virtual void write_trajectory_layer(const std::filesystem::path& run_dir, const base::Record& time_series,
                                      const std::string& manoeuvre, const std::string& vehicle_name) = 0;
};

// The slot of the component "trajectory_writer". Nothing is installed by
// default: the writer is the platform's own.
[[nodiscard]] ServiceSlot<TrajectoryWriter>& trajectory_writer();

}  // namespace platform
