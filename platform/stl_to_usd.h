// The platform's STL-to-USD mesh converter: reads one STL file and writes a
// USD mesh file whose default prim is the mesh. The slot holds the project's
// own converter (make_default_stl_to_usd) from the start; tests install a
// fake, and an emptied slot raises "No module named 'core.stl_to_usd'".
//
//   std::shared_ptr<platform::StlToUsd> converter = platform::stl_to_usd_converter().get();
//   converter->stl_to_usd("/p/geometry/body.stl", "/p/geometry/body.usdc", "body");
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/service.h"
#include "usd/value.h"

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

// The installed converter, named "core.stl_to_usd" in its import error. It
// holds make_default_stl_to_usd() from the start.
[[nodiscard]] ServiceSlot<StlToUsd>& stl_to_usd_converter();

// A triangle mesh read from STL: the distinct vertices (bit-identical
// coordinates merged, in order of first use) and three indices per triangle.
struct StlMesh {
  std::vector<usd::Vec3f> points;
  std::vector<std::int32_t> indices;
  [[nodiscard]] std::size_t triangle_count() const { return indices.size() / 3; }
};

// Reads a binary or an ASCII STL file. The form is decided by content: a
// file whose size is 84 + 50 x (the triangle count in its header) is binary,
// even when it starts with "solid"; otherwise a file that starts with
// "solid" (any case, after an optional UTF-8 byte-order mark and blanks)
// followed by text is ASCII, and anything else is taken as binary. ASCII
// keywords are read in any case and the text may be on one line; normals are
// not read (whatever follows "normal", up to three words, is skipped); a
// coordinate below the float range reads as 0 or the nearest subnormal, as
// strtof gives. Only a regular file is read (base::open_existing_regular_file):
// base::FileNotFoundError "No such file: <path>" for a missing file,
// base::RuntimeError "<path>: not a regular file" for a FIFO, a device or a
// folder, and base::ValueError naming the file and the place for a malformed
// one:
//   "<path>: binary STL holds <n> bytes, but its header announces <count> triangles (<bytes> bytes)"
//   "<path>: binary STL triangle <i>: coordinate is not finite"
//   "<path>:<line>: <what>" for ASCII (a facet without three vertices, a
//   number that does not read, a coordinate that is inf or nan or beyond the
//   float range, a missing "endsolid").
[[nodiscard]] StlMesh read_stl(const std::filesystem::path& path);

// The project's converter: read_stl, then a layer whose default prim is a
// `def Mesh "<mesh_name>"` with points, faceVertexCounts, faceVertexIndices,
// extent and subdivisionScheme = "none", and layer metadata upAxis = "Z" and
// metersPerUnit = 1, saved to `usd` atomically (crate for a ".usdc" name,
// text otherwise). Nothing is written when reading fails. A mesh name that is
// not a prim name throws usd::AuthoringError "<stl>: mesh name "<name>" is not
// a valid prim name (...)" before the STL is read.
[[nodiscard]] std::shared_ptr<StlToUsd> make_default_stl_to_usd();

}  // namespace platform
