#include "base/path_parts.h"

#include "base/errors.h"
#include "base/value_text.h"

namespace base {
namespace {

struct Parsed {
  std::string root;                // "", "/" or "//"
  std::vector<std::string> parts;  // components after the root, "." removed
};

// POSIX keeps exactly two leading slashes as an implementation-defined root;
// one or three and more mean "/". PurePosixPath follows that rule.
Parsed parse(std::string_view path) {
  Parsed p;
  std::size_t slashes = 0;
  while (slashes < path.size() && path[slashes] == '/') ++slashes;
  if (slashes == 2) p.root = "//";
  else if (slashes > 0) p.root = "/";
  std::size_t pos = slashes;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") p.parts.emplace_back(part);
    pos = end + 1;
  }
  return p;
}

std::string join(const std::string& root, const std::vector<std::string>& parts, std::size_t count) {
  std::string out = root;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// Index of the dot that starts the suffix, or npos: the last dot, unless it
// is the first character (hidden file) or the last one ("foo.").
std::size_t suffix_dot(const std::string& n) {
  const std::size_t i = n.rfind('.');
  if (i == std::string::npos || i == 0 || i + 1 == n.size()) return std::string::npos;
  return i;
}

}  // namespace

std::string normalize(std::string_view path) {
  const Parsed p = parse(path);
  return join(p.root, p.parts, p.parts.size());
}

std::string name(std::string_view path) {
  const Parsed p = parse(path);
  return p.parts.empty() ? std::string() : p.parts.back();
}

std::string stem(std::string_view path) {
  const std::string n = name(path);
  const std::size_t i = suffix_dot(n);
  return i == std::string::npos ? n : n.substr(0, i);
}

std::string suffix(std::string_view path) {
  const std::string n = name(path);
  const std::size_t i = suffix_dot(n);
  return i == std::string::npos ? std::string() : n.substr(i);
}

std::vector<std::string> suffixes(std::string_view path) {
  const std::string n = name(path);
  std::vector<std::string> out;
  if (n.empty() || n.back() == '.') return out;
  const std::size_t first = n.find_first_not_of('.');
  std::size_t pos = n.find('.', first);
  while (pos != std::string::npos) {
    const std::size_t next = n.find('.', pos + 1);
    out.push_back(n.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    pos = next;
  }
  return out;
}

std::string parent(std::string_view path) {
  const Parsed p = parse(path);
  if (p.parts.empty()) return join(p.root, p.parts, 0);
  return join(p.root, p.parts, p.parts.size() - 1);
}

std::string parent_name(std::string_view path) { return name(parent(path)); }

std::string with_suffix(std::string_view path, std::string_view new_suffix) {
  if (new_suffix.find('/') != std::string_view::npos ||
      (!new_suffix.empty() && (new_suffix.front() != '.' || new_suffix == "."))) {
    throw ValueError("Invalid suffix " + literal_form(new_suffix));
  }
  Parsed p = parse(path);
  if (p.parts.empty()) throw ValueError("PurePosixPath(" + literal_form(normalize(path)) + ") has an empty name");
  std::string& n = p.parts.back();
  const std::size_t i = suffix_dot(n);
  if (i != std::string::npos) n.erase(i);
  n += new_suffix;
  return join(p.root, p.parts, p.parts.size());
}

}  // namespace base
