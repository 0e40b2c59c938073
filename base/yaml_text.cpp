#include "base/yaml_text.h"

#include <cmath>
#include <optional>
#include <regex>
#include <vector>

#include "base/errors.h"
#include "base/utf8.h"
#include "base/value_text.h"

// The layout is PyYAML's safe_dump layout (block style, indent 2, width 80,
// ASCII-only output), the usual form of YAML in the Python tooling around the
// solvers; matching it byte for byte keeps documents comparable across tools.
// yaml-cpp's emitter indents sequences under mapping keys and quotes by other
// rules, so the emitter is written here. The state it keeps (column,
// indentation stack, "whitespace" and "indention" flags) mirrors PyYAML's
// emitter so that spacing and line folding agree.

namespace base {
namespace {

using Text = std::u32string;

// Marks the end of the text in the writers' loops (beyond every code point).
constexpr char32_t kEnd = 0x110000;
constexpr int kBestIndent = 2;
constexpr int kBestWidth = 80;
// PyYAML counts the "!!str" tag (5 characters) towards the 128-character
// limit of a simple key.
constexpr std::size_t kSimpleKeyLimit = 128 - 5;

bool is_break(char32_t c) { return c == U'\n' || c == 0x85 || c == 0x2028 || c == 0x2029; }
bool is_blank_or_break(char32_t c) {
  return c == 0 || c == U' ' || c == U'\t' || c == U'\r' || is_break(c);
}

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// True when a YAML reader would resolve the plain scalar `s` to something
// other than a text. The union of PyYAML's YAML 1.1 resolvers and the YAML
// 1.2 core schema, so that both kinds of reader get a text back; booleans and
// nulls in any letter case, and y/n, which YAML 1.1 lists as booleans.
bool resolves_to_non_text(const std::string& s) {
  static const std::regex kPatterns(
      // YAML 1.1 floats (PyYAML)
      R"([-+]?[0-9][0-9_]*\.[0-9_]*(?:[eE][-+][0-9]+)?)"
      R"(|\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?)"
      R"(|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*)"
      R"(|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))"
      // YAML 1.1 integers (PyYAML)
      R"(|[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+)"
      R"(|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+)"
      // YAML 1.2 core numbers
      R"(|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+)"
      R"(|[-+]?(?:\.[0-9]+|[0-9]+(?:\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?)"
      // timestamps, merge key and value key (PyYAML)
      R"(|[0-9]{4}-[0-9]{2}-[0-9]{2})"
      R"(|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}(?:[Tt]|[ \t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(?:\.[0-9]*)?)"
      R"((?:[ \t]*(?:Z|[-+][0-9]{1,2}(?::[0-9]{2})?))?)"
      R"(|<<|=)");
  if (s.empty()) return true;  // null
  const std::string lower = lower_ascii(s);
  for (const char* word : {"~", "null", "yes", "no", "true", "false", "on", "off", "y", "n"}) {
    if (lower == word) return true;
  }
  return std::regex_match(s, kPatterns);
}

// PyYAML's analyze_scalar: which quoting styles can carry `text` unchanged.
struct Analysis {
  bool empty = false;
  bool multiline = false;
  bool allow_block_plain = true;
  bool allow_single_quoted = true;
};

bool is_special(char32_t c) {
  // Output is ASCII-only (PyYAML's allow_unicode=False): every character
  // outside printable ASCII, except the line feed, needs double quotes.
  return !(c == U'\n' || (c >= 0x20 && c <= 0x7E));
}

Analysis analyze(const Text& s) {
  Analysis a;
  if (s.empty()) {
    a.empty = true;
    return a;
  }
  bool block_indicators = false, line_breaks = false, special = false;
  bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false;
  bool break_space = false, space_break = false;
  if (s.starts_with(U"---") || s.starts_with(U"...")) block_indicators = true;
  bool preceded_by_ws = true;
  bool followed_by_ws = s.size() == 1 || is_blank_or_break(s[1]);
  bool previous_space = false, previous_break = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char32_t ch = s[i];
    if (i == 0) {
      if (Text(U"#,[]{}&*!|>'\"%@`").find(ch) != Text::npos) block_indicators = true;
      if ((ch == U'?' || ch == U':') && followed_by_ws) block_indicators = true;
      if (ch == U'-' && followed_by_ws) block_indicators = true;
    } else {
      if (ch == U':' && followed_by_ws) block_indicators = true;
      if (ch == U'#' && preceded_by_ws) block_indicators = true;
    }
    if (is_break(ch)) line_breaks = true;
    if (is_special(ch)) special = true;
    if (ch == U' ') {
      if (i == 0) leading_space = true;
      if (i + 1 == s.size()) trailing_space = true;
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (is_break(ch)) {
      if (i == 0) leading_break = true;
      if (i + 1 == s.size()) trailing_break = true;
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = previous_break = false;
    }
    preceded_by_ws = is_blank_or_break(ch);
    followed_by_ws = i + 2 >= s.size() || is_blank_or_break(s[i + 2]);
  }
  a.multiline = line_breaks;
  if (leading_space || leading_break || trailing_space || trailing_break) a.allow_block_plain = false;
  if (break_space) a.allow_block_plain = a.allow_single_quoted = false;
  if (space_break || special) a.allow_block_plain = a.allow_single_quoted = false;
  if (line_breaks || block_indicators) a.allow_block_plain = false;
  return a;
}

enum class Style { kPlain, kSingle, kDouble };

class Emitter {
 public:
  std::string finish(const Record& document) {
    node(document, Context::kRoot);
    write_indent();  // document end
    if (open_ended_) {
      write_indicator(U"...", true);
      write_indent();
    }
    return std::move(out_);
  }

 private:
  enum class Context { kRoot, kSequence, kMapping, kSimpleKey };

  void node(const Record& v, Context context) {
    switch (v.type()) {
      case Record::value_t::object:
        if (v.empty()) flow_empty(U"{", U"}");
        else block_mapping(v);
        return;
      case Record::value_t::array:
        if (v.empty()) flow_empty(U"[", U"]");
        else block_sequence(v, context);
        return;
      case Record::value_t::string: {
        const std::string& s = v.get_ref<const std::string&>();
        if (!is_valid_utf8(s)) throw ValueError("invalid UTF-8 in text: " + literal_form(s));
        const Text text = to_code_points(s);
        scalar(text, choose_style(s, text, context), context);
        return;
      }
      case Record::value_t::null: scalar(U"null", Style::kPlain, context); return;
      case Record::value_t::boolean: scalar(v.get<bool>() ? U"true" : U"false", Style::kPlain, context); return;
      case Record::value_t::number_integer:
      case Record::value_t::number_unsigned: scalar(to_code_points(value_text(v)), Style::kPlain, context); return;
      case Record::value_t::number_float: scalar(to_code_points(float_text(v.get<double>())), Style::kPlain, context); return;
      case Record::value_t::binary:
      case Record::value_t::discarded: break;
    }
    throw TypeError("a binary value cannot be written as YAML");
  }

  // PyYAML's represent_float: repr in lower case, with ".0" added before the
  // exponent of a mantissa without a point, so that YAML 1.1 reads a float.
  static std::string float_text(double d) {
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
    std::string text = shortest_double(d);
    const std::size_t e = text.find('e');
    if (e != std::string::npos && text.find('.') == std::string::npos) text.insert(e, ".0");
    return text;
  }

  static Style choose_style(const std::string& s, const Text& text, Context context) {
    const Analysis a = analyze(text);
    const bool simple_key = context == Context::kSimpleKey;
    if (!resolves_to_non_text(s) && !(simple_key && (a.empty || a.multiline)) && a.allow_block_plain) {
      return Style::kPlain;
    }
    if (a.allow_single_quoted && !(simple_key && a.multiline)) return Style::kSingle;
    return Style::kDouble;
  }

  static bool is_simple_key(const std::string& key) {
    const Text text = to_code_points(key);
    const Analysis a = analyze(text);
    return text.size() < kSimpleKeyLimit && !a.empty && !a.multiline;
  }

  void increase_indent(bool flow, bool indentless = false) {
    indents_.push_back(indent_);
    if (!indent_) indent_ = flow ? kBestIndent : 0;
    else if (!indentless) *indent_ += kBestIndent;
  }

  void pop_indent() {
    indent_ = indents_.back();
    indents_.pop_back();
  }

  void flow_empty(const char32_t* open, const char32_t* close) {
    write_indicator(open, true, true);
    increase_indent(true);
    pop_indent();
    write_indicator(close, false);
  }

  void block_sequence(const Record& v, Context context) {
    const bool indentless = context == Context::kMapping && !indention_;
    increase_indent(false, indentless);
    for (const Record& item : v) {
      write_indent();
      write_indicator(U"-", true, false, true);
      node(item, Context::kSequence);
    }
    pop_indent();
  }

  void block_mapping(const Record& v) {
    increase_indent(false);
    for (const auto& [key, value] : v.items()) {
      write_indent();
      if (!is_valid_utf8(key)) throw ValueError("invalid UTF-8 in text: " + literal_form(key));
      if (is_simple_key(key)) {
        node(Record(key), Context::kSimpleKey);
        write_indicator(U":", false);
      } else {
        write_indicator(U"?", true, false, true);
        node(Record(key), Context::kMapping);
        write_indent();
        write_indicator(U":", true, false, true);
      }
      node(value, Context::kMapping);
    }
    pop_indent();
  }

  void scalar(const Text& text, Style style, Context context) {
    increase_indent(true);
    const bool split = context != Context::kSimpleKey;
    if (style == Style::kPlain) write_plain(text, split, context == Context::kRoot);
    else if (style == Style::kSingle) write_single_quoted(text, split);
    else write_double_quoted(text, split);
    pop_indent();
  }

  void write(const Text& data) {
    out_ += from_code_points(data);
    column_ += static_cast<int>(data.size());
  }

  void write_indicator(const Text& indicator, bool need_whitespace, bool whitespace = false,
                       bool indention = false) {
    if (!whitespace_ && need_whitespace) write(U" ");
    write(indicator);
    whitespace_ = whitespace;
    indention_ = indention_ && indention;
    open_ended_ = false;
  }

  void write_line_break() {
    out_ += '\n';
    whitespace_ = indention_ = true;
    column_ = 0;
  }

  void write_indent() {
    const int indent = indent_.value_or(0);
    if (!indention_ || column_ > indent || (column_ == indent && !whitespace_)) write_line_break();
    if (column_ < indent) {
      whitespace_ = true;
      out_.append(static_cast<std::size_t>(indent - column_), ' ');
      column_ = indent;
    }
  }

  void write_plain(const Text& text, bool split, bool root) {
    if (root) open_ended_ = true;
    if (text.empty()) return;
    if (!whitespace_) write(U" ");
    whitespace_ = indention_ = false;
    bool spaces = false;
    std::size_t start = 0;
    for (std::size_t end = 0; end <= text.size(); ++end) {
      const char32_t ch = end < text.size() ? text[end] : kEnd;
      if (spaces) {
        if (ch != U' ') {
          if (start + 1 == end && column_ > kBestWidth && split) {
            write_indent();
            whitespace_ = indention_ = false;
          } else {
            write(text.substr(start, end - start));
          }
          start = end;
        }
      } else if (ch == kEnd || ch == U' ') {
        write(text.substr(start, end - start));
        start = end;
      }
      if (ch != kEnd) spaces = ch == U' ';
    }
  }

  void write_single_quoted(const Text& text, bool split) {
    write_indicator(U"'", true);
    bool spaces = false, breaks = false;
    std::size_t start = 0;
    for (std::size_t end = 0; end <= text.size(); ++end) {
      const char32_t ch = end < text.size() ? text[end] : kEnd;
      if (spaces) {
        if (ch == kEnd || ch != U' ') {
          if (start + 1 == end && column_ > kBestWidth && split && start != 0 && end != text.size()) {
            write_indent();
          } else {
            write(text.substr(start, end - start));
          }
          start = end;
        }
      } else if (breaks) {
        if (ch == kEnd || !is_break(ch)) {
          // A single-quoted scalar folds one line break into a blank, so each
          // kept break is written as an extra empty line. Only line feeds get
          // here: other breaks are non-ASCII and force double quotes.
          write_line_break();
          for (std::size_t i = start; i < end; ++i) write_line_break();
          write_indent();
          start = end;
        }
      } else if (ch == kEnd || ch == U' ' || is_break(ch) || ch == U'\'') {
        if (start < end) {
          write(text.substr(start, end - start));
          start = end;
        }
      }
      if (ch == U'\'') {
        write(U"''");
        start = end + 1;
      }
      if (ch != kEnd) {
        spaces = ch == U' ';
        breaks = is_break(ch);
      }
    }
    write_indicator(U"'", false);
  }

  static std::optional<char> escape_letter(char32_t c) {
    switch (c) {
      case 0: return '0';
      case 0x07: return 'a';
      case 0x08: return 'b';
      case 0x09: return 't';
      case 0x0A: return 'n';
      case 0x0B: return 'v';
      case 0x0C: return 'f';
      case 0x0D: return 'r';
      case 0x1B: return 'e';
      case U'"': return '"';
      case U'\\': return '\\';
      case 0x85: return 'N';
      case 0xA0: return '_';
      case 0x2028: return 'L';
      case 0x2029: return 'P';
      default: return std::nullopt;
    }
  }

  static Text escape(char32_t c) {
    static constexpr char32_t kHex[] = U"0123456789ABCDEF";
    if (const auto letter = escape_letter(c)) return Text{U'\\', static_cast<char32_t>(*letter)};
    Text data(U"\\");
    int digits = 8;
    if (c <= 0xFF) data += U'x', digits = 2;
    else if (c <= 0xFFFF) data += U'u', digits = 4;
    else data += U'U';
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) data += kHex[(c >> shift) & 0xF];
    return data;
  }

  void write_double_quoted(const Text& text, bool split) {
    write_indicator(U"\"", true);
    std::size_t start = 0;
    for (std::size_t end = 0; end <= text.size(); ++end) {
      const char32_t ch = end < text.size() ? text[end] : kEnd;
      if (ch == kEnd || ch == U'"' || ch == U'\\' || ch == 0x85 || ch == 0x2028 || ch == 0x2029 ||
          ch == 0xFEFF || !(ch >= 0x20 && ch <= 0x7E)) {
        if (start < end) {
          write(text.substr(start, end - start));
          start = end;
        }
        if (ch != kEnd) {
          write(escape(ch));
          start = end + 1;
        }
      }
      if (end > 0 && end + 1 < text.size() && (ch == U' ' || start >= end) &&
          column_ + static_cast<int>(end - start) > kBestWidth && split) {
        Text data = text.substr(start, end > start ? end - start : 0) + U"\\";
        if (start < end) start = end;
        write(data);
        write_indent();
        whitespace_ = indention_ = false;
        if (text[start] == U' ') write(U"\\");
      }
    }
    write_indicator(U"\"", false);
  }

  std::string out_;
  int column_ = 0;
  bool whitespace_ = true;
  bool indention_ = true;
  bool open_ended_ = false;
  std::optional<int> indent_;
  std::vector<std::optional<int>> indents_;
};

}  // namespace

std::string yaml_text(const Record& document) { return Emitter().finish(document); }

}  // namespace base
