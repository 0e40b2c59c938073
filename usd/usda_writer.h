// Layer in, USDA text out, in OpenUSD's text layout.
//
//   std::string text = usd::write_usda(*layer);   // "#usda 1.0\n..."
//
// The writer owns the layout (field order, spacing, quoting), so writing a
// layer read from our own output gives the same bytes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "usd/layer.h"
#include "usd/value.h"

namespace usd {

// The whole layer as USDA 1.0 text: the "#usda 1.0" header, the layer
// metadata block, then the root prims separated by blank lines, 4-space
// indentation. Every string is escaped and every name was checked when it was
// authored, so no text in the layer can change the structure of the output.
[[nodiscard]] std::string write_usda(const Layer& layer);

// The same text handed to `sink` in order, in pieces of about 1 MB as it is
// made (a single very long line may make a larger piece), so that a large
// layer is never held whole as text. Errors of `sink` pass on.
void write_usda(const Layer& layer, const std::function<void(std::string_view)>& sink);

// One value as USDA value text, appended to `out` (no type name): "1.5",
// "(1, 2, 3)", "[\"a\", \"b\"]", "@a.usda@", "</A/B>", "None". Bools are
// "0"/"1" as in attribute values. A dictionary is written in its block form
// "{\n    int a = 1\n}\n". List ops and sublayer lists are not single values
// and throw usd::UsdError.
void write_value(std::string& out, const Value& value);
// The same as a string of its own size.
[[nodiscard]] std::string value_text(const Value& value);
// The same, calling `before_growing(bytes)` before each room the text takes
// on the way (the final copy to its own size too), with the bytes of that
// room: a reader of untrusted data counts them against its limit before
// they are allocated. Its errors pass on.
[[nodiscard]] std::string value_text(const Value& value, const std::function<void(std::size_t)>& before_growing);

}  // namespace usd
