// The crate writer: a layer in, the bytes of a binary USD (.usdc) file out,
// laid out as OpenUSD writes a new file (version 0.9.0, raised to 0.10.0 for
// path expressions and 0.11.0 for layer relocates).
//
//   std::string bytes = usd::crate::write_crate(*layer);
//   usd::write_file_atomically("scene.usdc", bytes);
#pragma once

#include <string>

#include "usd/layer.h"

namespace usd::crate {

// The whole file. Tokens, strings and paths are interned, identical fields,
// field sets and out-of-line values stored once; integer arrays of 16 or more
// elements are integer-coded, float arrays as whole numbers or through a
// lookup table where that fits; values are inlined in their representation
// where OpenUSD inlines them. Values kept as their text (metadata nobody
// modelled, attributes of a type name the parser keeps as written) are
// stored as the value OpenUSD reads from that text: registered metadata as
// its registered type (clipActive as double2[]), old type names as their
// type ("vec3f[]" as float3[]). Throws usd::UsdError "<spec>: cannot write
// <what> to a crate file", <spec> the path of the prim or property (or
// "layer metadata"), for content the format cannot hold (prim-level
// relocates, a path as an attribute value, value text of no known form, a
// string holding a NUL byte, which the table of tokens would cut short) and
// for what the crate reader would refuse or read differently (a permission
// other than public or private, a displayUnit or symmetryFunction that is
// not a name, an empty variant set, a variant selection that is not a
// string, nesting deeper than the reader reads); a save adds the file's name
// ("<file>: cannot save layer: ...").
[[nodiscard]] std::string write_crate(const Layer& layer);

}  // namespace usd::crate
