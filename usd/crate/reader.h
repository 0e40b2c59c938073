// Crate (.usdc) files in, layer out.
//
//   if (usd::crate::is_crate(bytes)) usd::crate::read_crate(bytes, "car.usdc", *layer);
//
// The layer gets the same data the text parser gives for the same content
// (see usda_parser.h): the same fields, list ops, time samples and values.
// Most callers open files through layer_registry.h, which calls this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "usd/layer.h"

namespace usd::crate {

// How much decoded data a read may hold beyond the file's own bytes: 2 GiB.
//
// Crate compresses well (ten million equal floats take a few kilobytes), so
// the size of a file says little about the size of its data; every byte a
// read makes is counted before it is allocated (values and each copy of
// them, token texts, path texts and each copy of a path, list items, the
// tables it builds, what it makes on the way to a value (the integers an
// array is decoded from, the text a value is kept as), and the layer's own
// specs, names, fields and prim path texts), and so is the walk of each
// spec's fields (a set of fields may serve countless specs); a file whose
// data would pass the file's size plus this allowance is refused as
// corrupt, after work in proportion to what was counted. Ordinary layers stay
// far below it; a file that names one long token from countless values, or
// claims tables it cannot fill, stops here rather than exhausting memory.
// Whoever reads layers larger than that sets OVIMEL_CRATE_DATA_ALLOWANCE_MIB
// (a whole number of MiB), read at each read.
inline constexpr std::size_t kDecodedDataAllowance = std::size_t{2} << 30;

// The allowance in force: OVIMEL_CRATE_DATA_ALLOWANCE_MIB when it holds a
// whole number of MiB (at least 1), else kDecodedDataAllowance.
[[nodiscard]] std::size_t decoded_data_allowance();

struct ReadOptions {
  // See kDecodedDataAllowance (tests lower it).
  std::size_t decoded_allowance = decoded_data_allowance();
};

// True when `bytes` starts with the crate magic "PXR-USDC".
[[nodiscard]] bool is_crate(std::span<const std::uint8_t> bytes);

// Reads the crate file `bytes` (every version from 0.0.1 to 0.11.x) into
// `into`, which should be empty, and marks it as read from a crate file.
//
// The bytes are untrusted: every offset, count and size is checked against
// them before use, nesting is bounded, nothing is allocated for a size the
// file merely claims, and the decoded data is bounded (kDecodedDataAllowance):
// a value many specs share (a list op, a dictionary) is decoded once and
// copied for each, a token's text is held once in the reader however many
// values name it, a value kept as text holds only its own size, and a spec
// a prim lists again (a property, variant set or variant named twice) is
// built once. A path element with an empty name (any but the root's) is
// damage, as is any other malformed data. A malformed file throws
// usd::UsdError "<source_name>: corrupt crate file: <what is wrong>", a
// version that is not read "<source_name>: unsupported crate file version
// <a.b.c>". On error `into` may hold part of the data: read into a fresh
// layer when that matters.
void read_crate(std::span<const std::uint8_t> bytes, std::string_view source_name, Layer& into,
                const ReadOptions& options = {});

}  // namespace usd::crate
