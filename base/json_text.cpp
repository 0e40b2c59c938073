#include "base/json_text.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/errors.h"
#include "base/utf8.h"
#include "base/value_text.h"

namespace base {
namespace {

// nlohmann's dump() cannot write these forms: it has no ", " separators on one
// line, no sorted keys for ordered_json, and writes NaN and infinities as
// null. Hashes and dumps must match Python's json.dumps byte for byte, so the
// writer is our own; floats share shortest_double with the value text.
class Writer {
 public:
  Writer(const JsonTextOptions& options, std::string& out) : options_(options), out_(out) {}

  void value(const Record& v, int depth) {
    switch (v.type()) {
      case Record::value_t::null: out_ += "null"; return;
      case Record::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; return;
      case Record::value_t::number_integer: out_ += integer_text(v.get<std::int64_t>()); return;
      case Record::value_t::number_unsigned: out_ += integer_text(v.get<std::uint64_t>()); return;
      case Record::value_t::number_float: number(v.get<double>()); return;
      case Record::value_t::string: text(v.get_ref<const std::string&>()); return;
      case Record::value_t::array: array(v, depth); return;
      case Record::value_t::object: object(v, depth); return;
      case Record::value_t::binary:
      case Record::value_t::discarded: break;
    }
    throw TypeError("Object of type bytes is not JSON serializable");
  }

 private:
  void number(double d) {
    if (std::isnan(d)) out_ += "NaN";
    else if (std::isinf(d)) out_ += d < 0 ? "-Infinity" : "Infinity";
    else out_ += shortest_double(d);
  }

  void text(const std::string& s) {
    if (!is_valid_utf8(s)) throw ValueError("invalid UTF-8 in text: " + literal_form(s));
    static constexpr char kHex[] = "0123456789abcdef";
    const auto escape_unit = [&](char32_t unit) {
      out_ += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out_ += kHex[(unit >> shift) & 0xF];
    };
    out_ += '"';
    for (char32_t p : to_code_points(s)) {
      switch (p) {
        case U'"': out_ += "\\\""; continue;
        case U'\\': out_ += "\\\\"; continue;
        case U'\b': out_ += "\\b"; continue;
        case U'\f': out_ += "\\f"; continue;
        case U'\n': out_ += "\\n"; continue;
        case U'\r': out_ += "\\r"; continue;
        case U'\t': out_ += "\\t"; continue;
        default: break;
      }
      if (p < 0x20) {
        escape_unit(p);
      } else if (options_.ensure_ascii && p >= 0x7F) {
        if (p >= 0x10000) {
          const char32_t v = p - 0x10000;
          escape_unit(0xD800 + (v >> 10));
          escape_unit(0xDC00 + (v & 0x3FF));
        } else {
          escape_unit(p);
        }
      } else {
        out_ += encode(p);
      }
    }
    out_ += '"';
  }

  void newline(int depth) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(*options_.indent) * static_cast<std::size_t>(depth), ' ');
  }

  void separator(bool first, int depth) {
    if (!first) out_ += options_.compact || options_.indent ? "," : ", ";
    if (options_.indent) newline(depth);
  }

  void array(const Record& v, int depth) {
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const Record& item : v) {
      separator(first, depth + 1);
      first = false;
      value(item, depth + 1);
    }
    if (options_.indent) newline(depth);
    out_ += ']';
  }

  void object(const Record& v, int depth) {
    if (v.empty()) {
      out_ += "{}";
      return;
    }
    std::vector<const std::pair<const std::string, Record>*> members;
    members.reserve(v.size());
    for (auto it = v.get_ref<const Record::object_t&>().begin(); it != v.get_ref<const Record::object_t&>().end(); ++it) {
      members.push_back(&*it);
    }
    if (options_.sort_keys) {
      // Byte order of UTF-8 keys is code-point order, which is Python's str order.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto* a, const auto* b) { return a->first < b->first; });
    }
    out_ += '{';
    bool first = true;
    for (const auto* member : members) {
      separator(first, depth + 1);
      first = false;
      text(member->first);
      out_ += options_.compact ? ":" : ": ";
      value(member->second, depth + 1);
    }
    if (options_.indent) newline(depth);
    out_ += '}';
  }

  const JsonTextOptions& options_;
  std::string& out_;
};

}  // namespace

std::string json_text(const Record& value, const JsonTextOptions& options) {
  if (options.indent && *options.indent < 0) throw ValueError("indent must not be negative");
  std::string out;
  Writer(options, out).value(value, 0);
  return out;
}

std::string canonical_json(const Record& value) {
  return json_text(value, {.sort_keys = true, .ensure_ascii = false});
}

std::string pretty_json(const Record& value) { return json_text(value, {.indent = 2}); }

}  // namespace base
