// JSON text where the exact bytes are part of an interface: the canonical
// one-line form hashed for provenance and the indented dump shown to users.
// Parsing stays with nlohmann::json::parse.
//
//   base::canonical_json(r);               // {"a": 1, "b": [1.0, NaN]}
//   base::json_text(r, {.indent = 2});     // Python json.dumps(r, indent=2)
#pragma once

#include <optional>
#include <string>

#include "base/record.h"

namespace base {

// Python json.dumps keyword arguments with the same defaults.
struct JsonTextOptions {
  // Members in ascending code-point order of their keys at every level
  // (the byte order of the UTF-8 keys); otherwise stored order.
  bool sort_keys = false;
  // Non-ASCII characters (and U+007F) as \uXXXX escapes, lower-case hex,
  // surrogate pairs above U+FFFF; otherwise written raw as UTF-8.
  bool ensure_ascii = true;
  // No value: one line. A count: one member or item per line, indented by that
  // many blanks per level (0 gives line breaks without indentation).
  std::optional<int> indent = std::nullopt;
  // Separators "," and ":" instead of Python's defaults (", " and ": " on one
  // line; "," and ": " when indented).
  bool compact = false;
};

// JSON text of `value` in Python json.dumps form: texts escape '"', '\\',
// \b \f \n \r \t and other characters below U+0020 as \u00xx; integers in
// decimal; floats in the shortest form with at least one decimal (30.0,
// 1e-05, 1.5e+16, -0.0); NaN, Infinity and -Infinity as bare words; empty
// lists and records as [] and {} even when indented.
// Throws ValueError "invalid UTF-8 in text: <literal form>" for a text or key
// that is not valid UTF-8, and TypeError "Object of type bytes is not JSON
// serializable" for a binary value.
[[nodiscard]] std::string json_text(const Record& value, const JsonTextOptions& options = {});

// The canonical parameter text hashed for provenance: keys sorted at every
// level, ", " and ": " separators, non-ASCII raw, one line
// (json.dumps(value, sort_keys=True, ensure_ascii=False)).
[[nodiscard]] std::string canonical_json(const Record& value);

// The dump shown to users: two-blank indentation, stored order, one member per
// line, non-ASCII escaped (json.dumps(value, indent=2)). No final line end.
[[nodiscard]] std::string pretty_json(const Record& value);

}  // namespace base
