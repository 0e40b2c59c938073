// Text in, layer out: the USDA 1.0 parser.
//
//   auto layer = usd::Layer::create_anonymous();
//   usd::parse_usda(text, "car.usda", *layer);   // throws usd::ParseError
//
// Most callers open files through layer_registry.h, which calls this.
#pragma once

#include <optional>
#include <string_view>

#include "usd/layer.h"
#include "usd/type_name.h"

namespace usd {

// Reads the USDA text `text` into `into`, which should be empty: the layer
// metadata, then every prim spec with its metadata, properties, variant sets
// and children, in the order written. Metadata nobody modelled is kept (as a
// dictionary or as raw value text) so a save writes it back.
//
// Throws usd::ParseError "<source_name>:<line>:<column>: <what was expected>"
// for malformed text (a missing "#usda 1.0" header, a value that does not fit
// its type, a bad or duplicate name, nesting deeper than 256 levels...). Line
// and column are 1-based; the column counts bytes. On error `into` may hold
// the part read so far: parse into a fresh layer when that matters. Time and
// memory are linear in the size of the text; nothing recurses without bound.
void parse_usda(std::string_view text, std::string_view source_name, Layer& into);

// The type of a metadata field the parser reads typed ("kind" is a token,
// "startTimeCode" a double, ...), as OpenUSD's schema registers it; nullopt
// for metadata read untyped. Other readers (crate files) use it to give a
// layer the same values the text would.
[[nodiscard]] std::optional<TypeInfo> metadata_field_type(std::string_view key);

}  // namespace usd
