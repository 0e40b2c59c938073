#include "platform/trajectory_writer.h"

namespace platform {

ServiceSlot<TrajectoryWriter>& trajectory_writer() {
  static ServiceSlot<TrajectoryWriter> slot{"trajectory_writer"};
  return slot;
}

}  // namespace platform
