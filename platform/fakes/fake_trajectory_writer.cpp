#include "platform/fakes/fake_trajectory_writer.h"

#include <utility>

#include "base/errors.h"

namespace platform {

void FakeTrajectoryWriter::fail_with(std::string message) { failure_ = std::move(message); }

void FakeTrajectoryWriter::write_trajectory_layer(const std::filesystem::path& run_dir,
                                                  const base::Record& time_series, const std::string& manoeuvre,
                                                  const std::string& vehicle_name) {
  calls_.push_back({run_dir, time_series, manoeuvre, vehicle_name});
  if (failure_) throw base::RuntimeError(*failure_);
}

}  // namespace platform
