// Names interned once per process: property names and type names repeat on
// every prim of a kind ("xformOp:translate", "point3f[]"), so a spec holds a
// pointer to one shared copy instead of a string of its own.
#pragma once

#include <string>
#include <string_view>

namespace usd::detail {

// The process's one copy of `text`. The reference stays valid until the
// process ends (interned names are never freed). Thread-safe.
[[nodiscard]] const std::string& intern(std::string_view text);

}  // namespace usd::detail
