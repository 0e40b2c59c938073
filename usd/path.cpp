#include "usd/path.h"

#include <vector>

#include "usd/errors.h"

namespace usd {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Length of a valid multi-byte UTF-8 sequence at s[i], or 0. Non-ASCII
// characters are accepted in names (OpenUSD allows Unicode identifiers);
// none of them can end a quoted string or a path literal.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// Length of the identifier at the start of `s` (0 when none).
std::size_t identifier_length(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (is_ascii_letter(c) || (i > 0 && is_ascii_digit(c))) {
      ++i;
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      std::size_t n = utf8_length(s, i);
      if (n == 0) break;
      i += n;
    } else {
      break;
    }
  }
  return i;
}

bool is_variant_char(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '|' || c == '-'; }

[[noreturn]] void bad_path(std::string_view text) { throw UsdError("invalid path: " + std::string(text)); }

// Index of the '.' that starts the property part, or npos. Skips a leading
// run of "../" and anything inside variant braces.
std::size_t property_dot(std::string_view t) {
  std::size_t i = 0;
  while (t.substr(i, 2) == "..") {
    i += 2;
    if (i < t.size() && t[i] == '/') ++i;
  }
  int depth = 0;
  for (; i < t.size(); ++i) {
    if (t[i] == '{') ++depth;
    else if (t[i] == '}') --depth;
    else if (t[i] == '.' && depth == 0) return i;
  }
  return std::string_view::npos;
}

// Checks the whole grammar; returns normally when `t` is a path.
void check_path(std::string_view t) {
  if (t.empty()) bad_path(t);
  if (t == "/" || t == ".") return;
  std::size_t i = 0;
  bool absolute = t[0] == '/';
  bool need_element = false;
  if (absolute) {
    i = 1;
    need_element = true;
  } else {
    while (t.substr(i, 2) == ".." && (i + 2 == t.size() || t[i + 2] == '/' )) {
      i += 2;
      if (i == t.size()) return;
      ++i;  // the '/'
      need_element = true;
    }
    if (i == 0 && t[0] == '.') {  // ".prop"
      if (!is_valid_namespaced_identifier(t.substr(1))) bad_path(t);
      return;
    }
  }
  for (;;) {
    std::size_t n = identifier_length(t.substr(i));
    if (n == 0) bad_path(t);
    i += n;
    need_element = false;
    while (i < t.size() && t[i] == '{') {
      std::size_t close = t.find('}', i);
      if (close == std::string_view::npos) bad_path(t);
      std::string_view sel = t.substr(i + 1, close - i - 1);
      std::size_t eq = sel.find('=');
      if (eq == std::string_view::npos || !is_valid_identifier(sel.substr(0, eq))) bad_path(t);
      std::string_view variant = sel.substr(eq + 1);
      if (!variant.empty() && !is_valid_variant_name(variant)) bad_path(t);
      i = close + 1;
      // "/A{v=x}B": a child may follow a selection directly.
      if (i < t.size() && t[i] != '{' && t[i] != '.') {
        if (identifier_length(t.substr(i)) == 0) bad_path(t);
        n = identifier_length(t.substr(i));
        i += n;
      }
    }
    if (i == t.size()) break;
    if (t[i] == '/') {
      ++i;
      need_element = true;
      continue;
    }
    if (t[i] == '.') {
      if (!is_valid_namespaced_identifier(t.substr(i + 1))) bad_path(t);
      return;
    }
    bad_path(t);
  }
  if (need_element) bad_path(t);
}

}  // namespace

bool is_valid_identifier(std::string_view name) {
  return !name.empty() && identifier_length(name) == name.size();
}

bool is_valid_namespaced_identifier(std::string_view name) {
  if (name.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = name.find(':', start);
    std::string_view part = name.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (!is_valid_identifier(part)) return false;
    if (colon == std::string_view::npos) return true;
    start = colon + 1;
  }
}

bool is_valid_cxx_namespaced_identifier(std::string_view name) {
  for (;;) {
    const std::size_t sep = name.find("::");
    if (!is_valid_identifier(name.substr(0, sep))) return false;
    if (sep == std::string_view::npos) return true;
    name.remove_prefix(sep + 2);
  }
}

bool is_valid_variant_name(std::string_view name) {
  std::size_t i = !name.empty() && name[0] == '.' ? 1 : 0;
  if (i == name.size()) return false;
  while (i < name.size()) {
    // Non-ASCII letters are allowed, as in identifiers.
    if (static_cast<unsigned char>(name[i]) >= 0x80) {
      const std::size_t n = utf8_length(name, i);
      if (n == 0) return false;
      i += n;
      continue;
    }
    if (!is_variant_char(name[i])) return false;
    ++i;
  }
  return true;
}

Path Path::from_string(std::string_view text) {
  check_path(text);
  return Path(std::string(text));
}

Path Path::absolute_root() { return Path("/"); }

bool Path::is_property_path() const { return !text_.empty() && property_dot(text_) != std::string::npos; }

bool Path::is_prim_path() const {
  return !text_.empty() && text_ != "/" && text_ != "." && !is_property_path() &&
         !std::string_view(text_).ends_with("..");
}

bool Path::contains_variant_selection() const { return text_.find('{') != std::string::npos; }

std::string Path::name() const {
  if (text_.empty() || text_ == "/" || text_ == ".") return "";
  std::size_t dot = property_dot(text_);
  if (dot != std::string::npos) return text_.substr(dot + 1);
  if (text_.back() == '}') return parent().name();
  std::size_t cut = text_.find_last_of("/}");
  return cut == std::string::npos ? text_ : text_.substr(cut + 1);
}

Path Path::parent() const {
  if (text_.empty() || text_ == "/") return Path();
  std::size_t dot = property_dot(text_);
  if (dot != std::string::npos) return dot == 0 ? Path(".") : Path(text_.substr(0, dot));
  if (text_.back() == '}') return Path(text_.substr(0, text_.rfind('{')));
  std::size_t cut = text_.find_last_of("/}");
  if (cut == std::string::npos) return Path(".");
  if (text_[cut] == '}') return Path(text_.substr(0, cut + 1));
  return cut == 0 ? Path("/") : Path(text_.substr(0, cut));
}

Path Path::prim_path() const { return is_property_path() ? parent() : *this; }

Path Path::append_child(std::string_view name) const {
  if (!is_valid_identifier(name)) throw UsdError("invalid prim name: " + std::string(name));
  if (text_ != "/" && !is_prim_path()) throw UsdError("cannot add a child to path: " + text_);
  // Made in one piece: deep paths of long names are long texts.
  const bool joined = text_ != "/" && text_.back() != '}';
  std::string text;
  text.reserve(text_.size() + (joined ? 1 : 0) + name.size());
  text += text_;
  if (joined) text += '/';
  text += name;
  return Path(std::move(text));
}

Path Path::append_property(std::string_view name) const {
  if (!is_valid_namespaced_identifier(name)) throw UsdError("invalid property name: " + std::string(name));
  if (!is_prim_path()) throw UsdError("cannot add a property to path: " + text_);
  return Path(text_ + "." + std::string(name));
}

Path Path::append_variant_selection(std::string_view set, std::string_view variant) const {
  if (!is_valid_identifier(set)) throw UsdError("invalid variant set name: " + std::string(set));
  if (!variant.empty() && !is_valid_variant_name(variant)) throw UsdError("invalid variant name: " + std::string(variant));
  if (!is_prim_path()) throw UsdError("cannot add a variant selection to path: " + text_);
  return Path(text_ + "{" + std::string(set) + "=" + std::string(variant) + "}");
}

Path Path::make_absolute(const Path& anchor) const {
  if (is_absolute() || text_.empty()) return *this;
  std::string_view rest = text_;
  Path base = anchor;
  while (rest.substr(0, 2) == "..") {
    if (base.empty() || base.is_absolute_root()) throw UsdError("path " + text_ + " climbs above the root of " + anchor.text());
    base = base.parent();
    rest.remove_prefix(2);
    if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  }
  if (rest.empty() || rest == ".") return base;
  if (rest[0] == '.') return Path(base.text_ + std::string(rest));
  if (base.is_absolute_root()) return Path("/" + std::string(rest));
  if (base.text_.back() == '}') return Path(base.text_ + std::string(rest));
  return Path(base.text_ + "/" + std::string(rest));
}

bool Path::has_prefix(const Path& prefix) const {
  if (prefix.empty() || text_.size() < prefix.text_.size()) return false;
  if (text_.compare(0, prefix.text_.size(), prefix.text_) != 0) return false;
  if (text_.size() == prefix.text_.size()) return true;
  if (prefix.text_ == "/" || prefix.text_.back() == '}') return true;
  char next = text_[prefix.text_.size()];
  return next == '/' || next == '.' || next == '{';
}

Path Path::replace_prefix(const Path& from, const Path& to) const {
  if (!has_prefix(from)) return *this;
  std::string rest = text_.substr(from.text_.size());
  if (from.text_ == "/" && !rest.empty()) {
    return to.text_ == "/" ? Path("/" + rest) : Path(to.text_ + "/" + rest);
  }
  if (to.text_ == "/" && !rest.empty() && rest[0] == '/') return Path(rest);
  return Path(to.text_ + rest);
}

}  // namespace usd
