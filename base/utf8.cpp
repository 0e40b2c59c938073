#include "base/utf8.h"

namespace base {
namespace {

// Decodes one code point at `pos` following the well-formed byte sequences of
// Unicode's table 3-7. On an invalid sequence it returns U+FFFD and advances
// over the maximal subpart only (at least one byte), which is what Python's
// "replace" error handler does, so byte counts of replacements agree.
char32_t next_point(std::string_view s, std::size_t& pos, bool& valid) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  valid = true;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int length = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t point = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    point = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    point = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    point = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    valid = false;
    ++pos;
    return kReplacementChar;
  }
  std::size_t i = pos + 1;
  for (int k = 1; k < length; ++k, ++i) {
    const unsigned char lower = k == 1 ? lo : 0x80;
    const unsigned char upper = k == 1 ? hi : 0xBF;
    if (i >= s.size() || byte(i) < lower || byte(i) > upper) {
      valid = false;
      pos = i;
      return kReplacementChar;
    }
    point = (point << 6) | (byte(i) & 0x3F);
  }
  pos = i;
  return point;
}

void append_utf8(std::string& out, char32_t p) {
  if ((p >= 0xD800 && p <= 0xDFFF) || p > 0x10FFFF) p = kReplacementChar;
  if (p < 0x80) {
    out += static_cast<char>(p);
  } else if (p < 0x800) {
    out += static_cast<char>(0xC0 | (p >> 6));
    out += static_cast<char>(0x80 | (p & 0x3F));
  } else if (p < 0x10000) {
    out += static_cast<char>(0xE0 | (p >> 12));
    out += static_cast<char>(0x80 | ((p >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (p & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (p >> 18));
    out += static_cast<char>(0x80 | ((p >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((p >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (p & 0x3F));
  }
}

// Byte length of the leading white space of `s` (scanning forward).
std::size_t leading_space(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    bool valid = true;
    const char32_t p = next_point(s, next, valid);
    if (!valid || !is_space(p)) break;
    pos = next;
  }
  return pos;
}

// Byte offset where the trailing white space of `s` begins.
std::size_t trailing_space_start(std::string_view s) {
  std::size_t pos = 0, end = 0;
  while (pos < s.size()) {
    bool valid = true;
    const char32_t p = next_point(s, pos, valid);
    if (!valid || !is_space(p)) end = pos;
  }
  return end;
}

}  // namespace

std::string decode_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    bool valid = true;
    const char32_t p = next_point(bytes, pos, valid);
    if (valid) out.append(bytes.substr(start, pos - start));
    else append_utf8(out, p);
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    bool valid = true;
    (void)next_point(bytes, pos, valid);
    if (!valid) return false;
  }
  return true;
}

std::u32string to_code_points(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    bool valid = true;
    out += next_point(bytes, pos, valid);
  }
  return out;
}

std::string from_code_points(std::u32string_view points) {
  std::string out;
  out.reserve(points.size());
  for (char32_t p : points) append_utf8(out, p);
  return out;
}

std::string encode(char32_t point) {
  std::string out;
  append_utf8(out, point);
  return out;
}

std::size_t code_points(std::string_view bytes) {
  std::size_t count = 0, pos = 0;
  while (pos < bytes.size()) {
    bool valid = true;
    (void)next_point(bytes, pos, valid);
    ++count;
  }
  return count;
}

bool is_space(char32_t p) {
  return (p >= 0x09 && p <= 0x0D) || (p >= 0x1C && p <= 0x20) || p == 0x85 || p == 0xA0 ||
         p == 0x1680 || (p >= 0x2000 && p <= 0x200A) || p == 0x2028 || p == 0x2029 ||
         p == 0x202F || p == 0x205F || p == 0x3000;
}

std::string strip(std::string_view text) {
  const std::size_t begin = leading_space(text);
  text.remove_prefix(begin);
  return std::string(text.substr(0, trailing_space_start(text)));
}

std::string lstrip(std::string_view text) { return std::string(text.substr(leading_space(text))); }

std::string rstrip(std::string_view text) {
  return std::string(text.substr(0, trailing_space_start(text)));
}

std::string ljust(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t n = code_points(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string rjust(std::string_view text, std::size_t width) {
  const std::size_t n = code_points(text);
  std::string out;
  if (n < width) out.assign(width - n, ' ');
  out.append(text);
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == ascii_lower(prefix);
}

}  // namespace base
