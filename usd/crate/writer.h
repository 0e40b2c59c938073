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
// where OpenUSD inlines them. Throws usd::UsdError "cannot write <what> to a
// crate file" for content the format cannot hold (prim-level relocates, a
// path as an attribute value, metadata whose text nobody modelled).
[[nodiscard]] std::string write_crate(const Layer& layer);

}  // namespace usd::crate
