// Pieces of a path text in Python's PurePosixPath forms. Pure text: nothing
// is read from the file system.
//
//   base::stem("run/a.tar.gz");         // "a.tar"
//   base::suffix("foo.");               // "" (a trailing dot is no suffix)
//   base::parent_name("p/layers/x.usda");  // "layers"
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// str(PurePosixPath(path)): repeated "/" collapsed (a leading "//" kept, three
// or more become "/"), "." components dropped, trailing "/" removed, ".."
// kept; an empty result is ".".
[[nodiscard]] std::string normalize(std::string_view path);

// The last component; "" for "", ".", "/" (a trailing "/" is ignored:
// name("a/b/") is "b").
[[nodiscard]] std::string name(std::string_view path);

// The name up to its last "." (the whole name when that dot is the first or
// the last character): "a.tar.gz" -> "a.tar", ".bashrc" -> ".bashrc",
// "foo." -> "foo.".
[[nodiscard]] std::string stem(std::string_view path);

// The name from its last ".", or "" as for stem: "a.tar.gz" -> ".gz",
// ".bashrc" -> "", "foo." -> "".
[[nodiscard]] std::string suffix(std::string_view path);

// All suffixes: "a.tar.gz" -> {".tar", ".gz"}; none for "foo." and ".bashrc".
[[nodiscard]] std::vector<std::string> suffixes(std::string_view path);

// str(PurePosixPath(path).parent): "a/b/c" -> "a/b", "a" -> ".", "/a" -> "/",
// "/" -> "/".
[[nodiscard]] std::string parent(std::string_view path);

// name(parent(path)): "p/layers/x.usda" -> "layers"; "" for "x.usda" and "/x".
[[nodiscard]] std::string parent_name(std::string_view path);

// PurePosixPath(path).with_suffix(new_suffix). Throws ValueError
// "PurePosixPath('<path>') has an empty name" when the path has no name, and
// "Invalid suffix <literal form>" when new_suffix is neither empty nor a "."
// followed by text without "/" (a lone "." included).
[[nodiscard]] std::string with_suffix(std::string_view path, std::string_view new_suffix);

}  // namespace base
