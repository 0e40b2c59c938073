// YAML block documents, written as PyYAML's safe_dump(sort_keys=False,
// default_flow_style=False) writes them: keys in stored order, nested
// mappings indented by two, list items at their key's indentation.
//
//   base::yaml_text(doc)   // "flow:\n  freestream_velocity_mps: 30.0\n..."
#pragma once

#include <string>

#include "base/record.h"

namespace base {

// YAML text of `document` (normally a record), ending with a line end.
// Scalars: null as null, booleans as true/false, integers in decimal, floats
// as PyYAML writes them (30.0, 2.17, 1.0e-05, 1.5e+16, .nan, .inf, -.inf).
// A text is written plain only when YAML 1.1 and 1.2 readers both read it back
// as that text; otherwise it is single-quoted ('' inside), and double-quoted
// with escapes when it holds non-printable or non-ASCII characters, or
// breaks that a single-quoted text cannot keep. So "yes", "on", "y", "null",
// "~", "", "1.5", "1e3", "0x1F", "2026-01-01", "a: b", "#x", "- x", " a"
// are quoted. Empty lists and records are written [] and {}. Long texts are
// folded at 80 columns as PyYAML folds them (the value reads back unchanged).
// Throws ValueError "invalid UTF-8 in text: <literal form>" for a text or key
// that is not valid UTF-8, TypeError for a binary value.
[[nodiscard]] std::string yaml_text(const Record& document);

}  // namespace base
