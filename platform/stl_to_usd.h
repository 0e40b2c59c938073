// The platform's STL-to-USD mesh converter: reads one STL file and writes a
// USD mesh file whose default prim is the mesh. It belongs to the platform;
// nothing is installed by default, so an unset slot raises the import error
// "No module named 'core.stl_to_usd'" at the step that needs a conversion.
//
//   std::shared_ptr<platform::StlToUsd> converter = platform::stl_to_usd_converter().get();
//   converter->stl_to_usd("/p/geometry/body.stl", "/p/geometry/body.usdc", "body");
#pragma once

#include <string>

#include "platform/service.h"

namespace platform {

class StlToUsd {
 public:
  virtual ~StlToUsd() = default;
  // Converts the STL file `stl` (an absolute path) into the USD file `usd`,
  // whose default prim is a Mesh named `mesh_name`. Afterwards a USD file
  // exists at `usd`. Errors of the converter (a missing or malformed STL, an
  // unwritable place) pass to the caller.
  virtual void stl_to_usd(const std::string& stl, const std::string& usd, const std::string& mesh_name) = 0;
};

// The installed converter, named "core.stl_to_usd" in its import error.
[[nodiscard]] ServiceSlot<StlToUsd>& stl_to_usd_converter();

}  // namespace platform
