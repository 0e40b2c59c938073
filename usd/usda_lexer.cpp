#include "usd/usda_lexer.h"

#include <charconv>
#include <string>
#include <string_view>

#include "usd/errors.h"

namespace usd {
namespace {

bool is_ident_start(unsigned char c) {
  // Bytes of UTF-8 sequences are accepted in names, as newer OpenUSD reads
  // Unicode identifiers; name checks happen where a name is authored.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool is_ident_char(unsigned char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Control bytes other than line breaks (which end an asset path anyway).
bool is_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\n' && c != '\r') || u == 0x7f;
}

std::string number_text(std::uint32_t n) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, r.ptr);
}

std::string describe_byte(unsigned char c) {
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("byte 0x") + kHex[c >> 4] + kHex[c & 15];
}

}  // namespace

UsdaLexer::UsdaLexer(std::string_view text, std::string_view source_name)
    : text_(text),
      source_(source_name),
      pos_(text.data()),
      end_(text.data() + text.size()),
      line_start_(text.data()) {}

std::string_view UsdaLexer::header() {
  if (header_read_) return {};
  header_read_ = true;
  if (pos_ == end_ || *pos_ != '#') return {};
  const char* start = pos_;
  while (pos_ != end_ && *pos_ != '\n' && *pos_ != '\r') ++pos_;
  return std::string_view(start, static_cast<std::size_t>(pos_ - start));
}

void UsdaLexer::fail(const UsdaToken& at, std::string_view message) const {
  std::string s(source_);
  s += ':';
  s += number_text(at.line);
  s += ':';
  s += number_text(at.column);
  s += ": ";
  s += message;
  throw ParseError(s);
}

void UsdaLexer::fail_here(std::string_view message) const {
  UsdaToken t;
  t.line = line_;
  t.column = static_cast<std::uint32_t>(pos_ - line_start_ + 1);
  fail(t, message);
}

void UsdaLexer::skip_space_and_comments(bool& newline) {
  header_read_ = true;
  while (pos_ != end_) {
    const char c = *pos_;
    if (c == ' ' || c == '\t') {
      ++pos_;
    } else if (c == '\n') {
      ++pos_;
      newline_at(pos_);
      newline = true;
    } else if (c == '\r') {
      ++pos_;
      if (pos_ != end_ && *pos_ == '\n') ++pos_;
      newline_at(pos_);
      newline = true;
    } else if (c == '#' || (c == '/' && end_ - pos_ >= 2 && pos_[1] == '/')) {
      while (pos_ != end_ && *pos_ != '\n' && *pos_ != '\r') ++pos_;
    } else if (c == '/' && end_ - pos_ >= 2 && pos_[1] == '*') {
      const char* open = pos_;
      const std::uint32_t open_line = line_;
      const char* open_line_start = line_start_;
      pos_ += 2;
      for (;;) {
        if (pos_ == end_) {
          UsdaToken t;
          t.line = open_line;
          t.column = static_cast<std::uint32_t>(open - open_line_start + 1);
          fail(t, "expected '*/' to close this comment");
        }
        if (*pos_ == '*' && end_ - pos_ >= 2 && pos_[1] == '/') {
          pos_ += 2;
          break;
        }
        if (*pos_ == '\n') {
          newline_at(pos_ + 1);
        } else if (*pos_ == '\r' && !(end_ - pos_ >= 2 && pos_[1] == '\n')) {
          newline_at(pos_ + 1);
        }
        ++pos_;
      }
    } else {
      return;
    }
  }
}

const UsdaToken& UsdaLexer::peek() {
  if (!has_peeked_) {
    peeked_ = scan();
    has_peeked_ = true;
  }
  return peeked_;
}

UsdaToken UsdaLexer::next() {
  if (has_peeked_) {
    has_peeked_ = false;
    return peeked_;
  }
  return scan();
}

UsdaToken UsdaLexer::scan() {
  UsdaToken t;
  bool newline = false;
  skip_space_and_comments(newline);
  t.newline_before = newline;
  t.line = line_;
  t.column = static_cast<std::uint32_t>(pos_ - line_start_ + 1);
  if (pos_ == end_) {
    t.kind = UsdaTokenKind::end;
    t.text = std::string_view(end_, 0);
    return t;
  }
  const char* start = pos_;
  const unsigned char c = static_cast<unsigned char>(*pos_);
  if (is_ident_start(c)) {
    ++pos_;
    for (;;) {
      while (pos_ != end_ && is_ident_char(static_cast<unsigned char>(*pos_))) ++pos_;
      // "a:b" and "a::b" continue the name only when a name part follows.
      if (pos_ != end_ && *pos_ == ':') {
        const char* p = pos_ + 1;
        if (p != end_ && *p == ':') ++p;
        if (p != end_ && is_ident_start(static_cast<unsigned char>(*p))) {
          pos_ = p + 1;
          continue;
        }
      }
      break;
    }
    t.kind = UsdaTokenKind::identifier;
  } else if (is_digit(static_cast<char>(c)) || c == '-' || c == '.') {
    scan_number(t);
    if (t.kind == UsdaTokenKind::end) {  // a lone '-' or '.'
      ++pos_;
      t.kind = UsdaTokenKind::punct;
    }
  } else if (c == '"' || c == '\'') {
    scan_quoted(static_cast<char>(c), t);
  } else if (c == '@') {
    scan_asset(t);
  } else if (c == '<') {
    ++pos_;
    while (pos_ != end_ && *pos_ != '>' && *pos_ != '<' && *pos_ != '\n' && *pos_ != '\r') ++pos_;
    if (pos_ == end_ || *pos_ != '>') fail(t, "expected '>' to close the path");
    ++pos_;
    t.kind = UsdaTokenKind::path;
  } else {
    switch (c) {
      case '=': case ',': case ':': case ';': case '[': case ']': case '(': case ')':
      case '{': case '}': case '&': case '$':
        ++pos_;
        t.kind = UsdaTokenKind::punct;
        break;
      default:
        fail(t, "unexpected " + describe_byte(c));
    }
  }
  t.text = std::string_view(start, static_cast<std::size_t>(pos_ - start));
  return t;
}

void UsdaLexer::scan_number(UsdaToken& t) {
  const char* p = pos_;
  if (*p == '-') {
    ++p;
    if (end_ - p >= 3 && p[0] == 'i' && p[1] == 'n' && p[2] == 'f' &&
        (end_ - p == 3 || !is_ident_char(static_cast<unsigned char>(p[3])))) {
      pos_ = p + 3;
      t.kind = UsdaTokenKind::number;
      return;
    }
  }
  const char* digits = p;
  while (p != end_ && is_digit(*p)) ++p;
  bool any = p != digits;
  if (p != end_ && *p == '.') {
    const char* frac = p + 1;
    const char* q = frac;
    while (q != end_ && is_digit(*q)) ++q;
    // "1." is a number; "." alone is punctuation (as in "a.connect").
    if (any || q != frac) {
      any = true;
      p = q;
    }
  }
  if (!any) return;  // not a number: t.kind stays end
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    if (q != end_ && (*q == '+' || *q == '-')) ++q;
    const char* exp = q;
    while (q != end_ && is_digit(*q)) ++q;
    if (q != exp) p = q;
  }
  pos_ = p;
  t.kind = UsdaTokenKind::number;
}

void UsdaLexer::scan_quoted(char quote, UsdaToken& t) {
  const bool triple = end_ - pos_ >= 3 && pos_[1] == quote && pos_[2] == quote;
  if (triple) {
    pos_ += 3;
    for (;;) {
      if (pos_ == end_) fail(t, std::string("expected ") + quote + quote + quote + " to close the string");
      const char c = *pos_;
      if (c == '\\' && end_ - pos_ >= 2) {
        if (pos_[1] == '\n' || pos_[1] == '\r') {
          ++pos_;
          continue;  // the line break itself is counted below
        }
        pos_ += 2;
      } else if (c == quote && end_ - pos_ >= 3 && pos_[1] == quote && pos_[2] == quote) {
        pos_ += 3;
        break;
      } else if (c == '\n') {
        ++pos_;
        newline_at(pos_);
      } else if (c == '\r') {
        ++pos_;
        if (pos_ != end_ && *pos_ == '\n') ++pos_;
        newline_at(pos_);
      } else {
        ++pos_;
      }
    }
  } else {
    ++pos_;
    for (;;) {
      if (pos_ == end_ || *pos_ == '\n' || *pos_ == '\r') {
        fail(t, std::string("expected ") + quote + " to close the string on the same line");
      }
      const char c = *pos_;
      if (c == '\\') {
        if (end_ - pos_ < 2 || pos_[1] == '\n' || pos_[1] == '\r') {
          ++pos_;
          continue;  // reported by the check above
        }
        pos_ += 2;
      } else if (c == quote) {
        ++pos_;
        break;
      } else {
        ++pos_;
      }
    }
  }
  t.kind = UsdaTokenKind::string;
}

void UsdaLexer::scan_asset(UsdaToken& t) {
  if (end_ - pos_ >= 3 && pos_[1] == '@' && pos_[2] == '@') {
    pos_ += 3;
    for (;;) {
      if (pos_ == end_ || *pos_ == '\n' || *pos_ == '\r') fail(t, "expected @@@ to close the asset path");
      if (is_control(*pos_)) fail_here("asset paths cannot hold control characters");
      if (*pos_ == '\\' && end_ - pos_ >= 4 && pos_[1] == '@' && pos_[2] == '@' && pos_[3] == '@') {
        pos_ += 4;
      } else if (*pos_ == '@') {
        const char* run = pos_;
        while (pos_ != end_ && *pos_ == '@') ++pos_;
        const auto n = pos_ - run;
        if (n >= 3) {
          // Up to two '@' right before the closing @@@ belong to the path.
          if (n > 5) fail(t, "expected @@@ to close the asset path");
          // OpenUSD would read "a@" from @@@a@@@@, but such a path cannot be
          // written back unambiguously, so it is refused here.
          if (n > 3) fail(t, "asset paths cannot end with '@'");
          break;
        }
      } else {
        ++pos_;
      }
    }
  } else {
    ++pos_;
    while (pos_ != end_ && *pos_ != '@' && *pos_ != '\n' && *pos_ != '\r') {
      if (is_control(*pos_)) fail_here("asset paths cannot hold control characters");
      ++pos_;
    }
    if (pos_ == end_ || *pos_ != '@') fail(t, "expected @ to close the asset path on the same line");
    ++pos_;
  }
  t.kind = UsdaTokenKind::asset_path;
}

std::string decode_string(std::string_view raw) {
  const std::size_t q = raw.size() >= 6 && raw[1] == raw[0] && raw[2] == raw[0] ? 3 : 1;
  std::string_view body = raw.substr(q, raw.size() - 2 * q);
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c != '\\' || i + 1 == body.size()) {
      out += c;
      continue;
    }
    c = body[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case 'x': {
        int value = 0;
        int n = 0;
        while (n < 2 && i + 1 < body.size()) {
          const char h = body[i + 1];
          int d = -1;
          if (h >= '0' && h <= '9') d = h - '0';
          else if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
          else if (h >= 'A' && h <= 'F') d = h - 'A' + 10;
          if (d < 0) break;
          value = value * 16 + d;
          ++n;
          ++i;
        }
        if (n == 0) out += 'x';
        else out += static_cast<char>(value);
        break;
      }
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        int value = c - '0';
        int n = 1;
        while (n < 3 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7') {
          value = value * 8 + (body[++i] - '0');
          ++n;
        }
        out += static_cast<char>(value & 0xff);
        break;
      }
      default:
        out += c;  // \\ \" \' and any other character stand for themselves
    }
  }
  return out;
}

std::string decode_asset_path(std::string_view raw) {
  if (raw.size() >= 6 && raw.substr(0, 3) == "@@@") {
    std::string_view body = raw.substr(3, raw.size() - 6);
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '\\' && body.substr(i + 1, 3) == "@@@") {
        out += "@@@";
        i += 3;
      } else {
        out += body[i];
      }
    }
    return out;
  }
  return std::string(raw.substr(1, raw.size() - 2));
}

std::string_view decode_path_ref(std::string_view raw) { return raw.substr(1, raw.size() - 2); }

}  // namespace usd
