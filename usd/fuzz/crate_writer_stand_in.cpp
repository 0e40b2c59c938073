// Stands in for the crate writer in the clang fuzz builds, which only read:
// clang 14 fails to link the writer (usd/crate/writer*.cpp: a member
// template of a class nested later in the writer is left undefined), and no
// fuzz target saves.
#include <string>

#include "usd/crate/writer.h"
#include "usd/errors.h"

namespace usd::crate {

std::string write_crate(const Layer&) { throw UsdError("the crate writer is not part of the fuzz build"); }

}  // namespace usd::crate
