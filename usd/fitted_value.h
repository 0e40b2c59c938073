// A number or a text as the value an attribute of a given USDA type holds, so
// that writers keep the type an attribute was authored with:
//
//   attr.set_default(usd::fitted_number(attr.type_name(), 0.285));  // float attr: 0.285f
#pragma once

#include <string_view>

#include "usd/value.h"

namespace usd {

// `value` narrowed to a 32-bit float for a "float" attribute and to a half
// for a "half" attribute (rounded to nearest; beyond their range it becomes
// an infinity, as OpenUSD narrows); a double for every other type name, which
// then fits only a "double" attribute (set_default reports any other).
[[nodiscard]] Value fitted_number(std::string_view type_name, double value);

// `text` as a token for a "token" attribute, else as a string.
[[nodiscard]] Value fitted_text(std::string_view type_name, std::string_view text);

}  // namespace usd
