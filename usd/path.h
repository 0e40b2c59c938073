// Paths to prims and properties, and the name rules for authoring.
//
// A Path is a checked text: absolute ("/World/Car", "/World/Car.mass",
// "/World{look=red}Body") or relative ("Car/Wheel", "../Car", ".mass").
//
//   usd::Path p = usd::Path::from_string("/World").append_child("Car").append_property("mass");
//   p.text() == "/World/Car.mass"
#pragma once

#include <compare>
#include <string>
#include <string_view>

namespace usd {

// True for a USD identifier: a letter or '_' followed by letters, digits or
// '_' (ASCII). Prim names, variant set names and type names are identifiers.
// False for "", "1a", "a-b", "a:b", "a b", "a\"".
[[nodiscard]] bool is_valid_identifier(std::string_view name);

// True for one or more identifiers joined by ':' ("ovimel:current:cd"):
// property names. False for "", ":a", "a:", "a::b", "a.b".
[[nodiscard]] bool is_valid_namespaced_identifier(std::string_view name);

// True for one or more identifiers joined by "::" ("Foo", "Foo::Bar"): the
// C++-namespaced names the text format reads as type names. False for "",
// "a:b", "a::", "::a".
[[nodiscard]] bool is_valid_cxx_namespaced_identifier(std::string_view name);

// True for a variant name: one or more letters (non-ASCII ones too), digits,
// '_', '|' or '-', with an optional leading '.'.
[[nodiscard]] bool is_valid_variant_name(std::string_view name);

// A prim or property path. Not a file path: asset paths are AssetPath values.
// The empty Path (default-constructed) is "no path" and is not valid for use
// as a prim path.
class Path {
 public:
  Path() = default;

  // Parses and checks `text`. Throws usd::UsdError "invalid path: <text>" for
  // anything that is not a path (empty text, "//", "/a/", "/1a", "/a.b.c", ...).
  [[nodiscard]] static Path from_string(std::string_view text);
  // "/": the pseudo-root, parent of every root prim.
  [[nodiscard]] static Path absolute_root();

  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] bool empty() const { return text_.empty(); }
  [[nodiscard]] bool is_absolute() const { return !text_.empty() && text_[0] == '/'; }
  [[nodiscard]] bool is_absolute_root() const { return text_ == "/"; }
  // True for a path to a property ("/A.b", ".b").
  [[nodiscard]] bool is_property_path() const;
  // True for a path to a prim (absolute or relative), not the root and not a property.
  [[nodiscard]] bool is_prim_path() const;
  // True when the path contains a variant selection ("/A{v=x}B").
  [[nodiscard]] bool contains_variant_selection() const;

  // The last element: the property name for a property path, the prim name
  // for a prim path, "" for "/" and the empty path; for "/A{v=x}" it is "A".
  [[nodiscard]] std::string name() const;
  // The path one element up: "/A/B.c" -> "/A/B", "/A/B" -> "/A", "/A" -> "/",
  // "/A{v=x}B" -> "/A{v=x}", "/A{v=x}" -> "/A". "/" and the empty path give
  // the empty path; a one-element relative path "A" gives ".".
  [[nodiscard]] Path parent() const;
  // The prim part of a property path ("/A.b" -> "/A"); a prim path itself.
  [[nodiscard]] Path prim_path() const;

  // This prim path with a child prim. Throws usd::UsdError when `name` is not
  // an identifier or this is not a prim path (or "/").
  [[nodiscard]] Path append_child(std::string_view name) const;
  // This prim path with a property. Throws usd::UsdError when `name` is not a
  // namespaced identifier or this is not a prim path.
  [[nodiscard]] Path append_property(std::string_view name) const;
  // "/A" + ("look", "red") -> "/A{look=red}". Throws usd::UsdError on bad names.
  [[nodiscard]] Path append_variant_selection(std::string_view set, std::string_view variant) const;

  // Makes a relative path absolute against an absolute prim path `anchor`
  // ("../B" against "/A/C" -> "/A/B"). An absolute path is returned as it is.
  // Throws usd::UsdError when ".." climbs above "/".
  [[nodiscard]] Path make_absolute(const Path& anchor) const;
  // True when this path is `prefix` or lies below it ("/A/B.c" has prefix "/A").
  [[nodiscard]] bool has_prefix(const Path& prefix) const;
  // Replaces the leading `from` by `to` ("/A/B" with "/A" -> "/X" gives "/X/B");
  // the path itself when it does not start with `from`.
  [[nodiscard]] Path replace_prefix(const Path& from, const Path& to) const;

  [[nodiscard]] bool operator==(const Path&) const = default;
  [[nodiscard]] auto operator<=>(const Path&) const = default;

 private:
  explicit Path(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace usd
