// Crate (.usdc) files in, layer out.
//
//   if (usd::crate::is_crate(bytes)) usd::crate::read_crate(bytes, "car.usdc", *layer);
//
// The layer gets the same data the text parser gives for the same content
// (see usda_parser.h): the same fields, list ops, time samples and values.
// Most callers open files through layer_registry.h, which calls this.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "usd/layer.h"

namespace usd::crate {

// True when `bytes` starts with the crate magic "PXR-USDC".
[[nodiscard]] bool is_crate(std::span<const std::uint8_t> bytes);

// Reads the crate file `bytes` (every version from 0.0.1 to 0.11.x) into
// `into`, which should be empty, and marks it as read from a crate file.
//
// The bytes are untrusted: every offset, count and size is checked against
// them before use, nesting and decompression are bounded, and nothing is
// allocated for a size the file merely claims. A malformed file throws
// usd::UsdError "<source_name>: corrupt crate file: <what is wrong>", a
// version that is not read "<source_name>: unsupported crate file version
// <a.b.c>". On error `into` may hold part of the data: read into a fresh
// layer when that matters.
void read_crate(std::span<const std::uint8_t> bytes, std::string_view source_name, Layer& into);

}  // namespace usd::crate
