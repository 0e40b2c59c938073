#include "base/value_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "base/errors.h"
#include "base/utf8.h"

namespace base {
namespace {

// Fixed decimals rounded from the exact binary value, exact ties to even, as
// Python's formatting and round() do. std::to_chars is used rather than
// printf because it ignores the C locale's decimal point (a host process may
// set one); libstdc++ implements it exactly (Ryu printf), and it agrees with
// glibc's printf digit for digit, ties included.
std::string fixed_digits(double value, int decimals) {
  // At most 309 integer digits, a sign and a point, then the decimals.
  std::string out(static_cast<std::size_t>(decimals) + 320, '\0');
  const auto result = std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed, decimals);
  out.resize(static_cast<std::size_t>(result.ptr - out.data()));
  return out;
}

std::string non_finite_text(double value) {
  if (std::isnan(value)) return "nan";  // never "-nan", whatever the sign bit
  return value < 0 ? "-inf" : "inf";
}

// Python's str.isprintable() without a Unicode database: control characters,
// separators other than the blank, the common format characters, private use
// and non-characters are not printable. Unassigned code points are treated
// as printable (they are written raw).
bool is_printable(char32_t p) {
  if (p < 0x20 || (p >= 0x7F && p <= 0xA0)) return false;
  if (p == 0xAD || p == 0x61C || p == 0x6DD || p == 0x70F || p == 0x890 || p == 0x891 || p == 0x8E2 ||
      p == 0x180E || p == 0x1680) {
    return false;
  }
  if (p == 0x110BD || p == 0x110CD || (p >= 0x13430 && p <= 0x1343F) || (p >= 0x1BCA0 && p <= 0x1BCA3) ||
      (p >= 0x1D173 && p <= 0x1D17A)) {
    return false;
  }
  if ((p >= 0x600 && p <= 0x605) || (p >= 0x2000 && p <= 0x200F) || (p >= 0x2028 && p <= 0x202F)) return false;
  if ((p >= 0x205F && p <= 0x2064) || (p >= 0x2066 && p <= 0x206F) || p == 0x3000) return false;
  if ((p >= 0xD800 && p <= 0xF8FF) || (p >= 0xFDD0 && p <= 0xFDEF) || p == 0xFEFF) return false;
  if ((p >= 0xFFF9 && p <= 0xFFFB) || (p & 0xFFFE) == 0xFFFE) return false;
  if ((p >= 0xE0000 && p <= 0xE007F) || p >= 0xF0000) return false;  // tag characters, private use
  return true;
}

void append_hex(std::string& out, char prefix, char32_t p, int width) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += prefix;
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += kHex[(p >> shift) & 0xF];
}

// Groups the integer digits of a number text ("-1234.50" -> "-1,234.50").
std::string group_text(const std::string& text) {
  std::size_t begin = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  std::size_t end = begin;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  std::string out = text.substr(0, begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (i > begin && (end - i) % 3 == 0) out += ',';
    out += text[i];
  }
  out += text.substr(end);
  return out;
}

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  long long micros;
};

Civil civil(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto us = floor<microseconds>(when);
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const hh_mm_ss hms{duration_cast<microseconds>(us - day)};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()), static_cast<unsigned>(hms.hours().count()),
          static_cast<unsigned>(hms.minutes().count()), static_cast<unsigned>(hms.seconds().count()),
          static_cast<long long>(hms.subseconds().count())};
}

}  // namespace

std::string shortest_double(double value) {
  if (!std::isfinite(value)) return non_finite_text(value);
  // to_chars gives the shortest round-trip digits; the layout around them is
  // Python's repr: positional for decimal exponents -4..15, else scientific.
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += exponent < 0 ? "e-" : "e+";
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) out += '0';
  out += integer_text(static_cast<std::int64_t>(magnitude));
  return out;
}

std::string integer_text(std::int64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

std::string integer_text(std::uint64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

std::string value_text(const Record& value) {
  switch (value.type()) {
    case Record::value_t::string: return value.get<std::string>();
    case Record::value_t::null: return "None";
    case Record::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case Record::value_t::number_integer: return integer_text(value.get<std::int64_t>());
    case Record::value_t::number_unsigned: return integer_text(value.get<std::uint64_t>());
    case Record::value_t::number_float: return shortest_double(value.get<double>());
    case Record::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const Record& item : value) {
        if (!first) out += ", ";
        first = false;
        out += literal_form(item);
      }
      return out + "]";
    }
    case Record::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += literal_form(std::string_view(key));
        out += ": ";
        out += literal_form(item);
      }
      return out + "}";
    }
    case Record::value_t::binary: {
      // Python's bytes repr: b'...' with \xhh for bytes outside printable ASCII.
      std::string out = "b'";
      for (std::uint8_t b : value.get_binary()) {
        if (b == '\\' || b == '\'') { out += '\\'; out += static_cast<char>(b); }
        else if (b == '\t') out += "\\t";
        else if (b == '\n') out += "\\n";
        else if (b == '\r') out += "\\r";
        else if (b < 0x20 || b >= 0x7F) append_hex(out, 'x', b, 2);
        else out += static_cast<char>(b);
      }
      return out + "'";
    }
    case Record::value_t::discarded: break;
  }
  throw TypeError("a discarded JSON value has no text");
}

std::string value_text(double value) { return shortest_double(value); }
std::string value_text(bool value) { return value ? "True" : "False"; }
std::string value_text(std::string_view text) { return std::string(text); }
std::string value_text(const char* text) { return std::string(text); }
std::string value_text(const std::string& text) { return text; }

std::string literal_form(const Record& value) {
  if (value.is_string()) return literal_form(std::string_view(value.get_ref<const std::string&>()));
  return value_text(value);
}

std::string literal_form(std::string_view text) {
  const std::u32string points = to_code_points(text);
  bool has_single = false, has_double = false;
  for (char32_t p : points) {
    has_single = has_single || p == U'\'';
    has_double = has_double || p == U'"';
  }
  const char32_t quote = (has_single && !has_double) ? U'"' : U'\'';
  std::string out(1, static_cast<char>(quote));
  for (char32_t p : points) {
    if (p == quote || p == U'\\') {
      out += '\\';
      out += static_cast<char>(p);
    } else if (p == U'\t') {
      out += "\\t";
    } else if (p == U'\n') {
      out += "\\n";
    } else if (p == U'\r') {
      out += "\\r";
    } else if (is_printable(p)) {
      out += encode(p);
    } else if (p <= 0xFF) {
      append_hex(out, 'x', p, 2);
    } else if (p <= 0xFFFF) {
      append_hex(out, 'u', p, 4);
    } else {
      append_hex(out, 'U', p, 8);
    }
  }
  out += static_cast<char>(quote);
  return out;
}

std::string literal_form(const char* text) { return literal_form(std::string_view(text)); }
std::string literal_form(const std::string& text) { return literal_form(std::string_view(text)); }

std::string fixed(double value, int decimals) {
  if (decimals < 0) throw ValueError("decimals must not be negative");
  if (!std::isfinite(value)) return non_finite_text(value);
  return fixed_digits(value, decimals);
}

std::string fixed_signed(double value, int decimals) {
  std::string text = fixed(value, decimals);
  if (text.front() != '-') text.insert(text.begin(), '+');
  return text;
}

double round_half_even(double value, int places) {
  // Python's limits: beyond 323 places every double is already exact; below
  // -308 every finite double rounds to zero.
  if (!std::isfinite(value) || places > 323) return value;
  if (places < -308) return 0.0 * value;
  std::string text;
  if (places >= 0) {
    text = fixed_digits(value, places);
  } else {
    // Rounding to tens, hundreds, ...: take the exact decimal expansion
    // (1074 fraction digits hold any double exactly) and round its digits.
    const std::string exact = fixed_digits(std::fabs(value), 1074);
    const std::size_t point = exact.find('.');
    const std::size_t k = static_cast<std::size_t>(-places);
    std::string int_part = exact.substr(0, point);
    if (int_part.size() < k + 1) int_part.insert(0, k + 1 - int_part.size(), '0');
    const std::string rest = int_part.substr(int_part.size() - k) + exact.substr(point + 1);
    std::string keep = int_part.substr(0, int_part.size() - k);
    bool up = rest[0] > '5';
    if (rest[0] == '5') {
      const bool above_half = rest.find_first_not_of('0', 1) != std::string::npos;
      up = above_half || ((keep.back() - '0') % 2 == 1);
    }
    if (up) {
      std::size_t i = keep.size();
      while (i > 0 && keep[i - 1] == '9') keep[--i] = '0';
      if (i == 0) keep.insert(keep.begin(), '1');
      else ++keep[i - 1];
    }
    text = (std::signbit(value) ? "-" : "") + keep + std::string(k, '0');
  }
  const double result = parse_float(text);
  if (std::isinf(result)) throw OverflowError("rounded value too large to represent");
  return result;
}

std::string group_thousands(std::int64_t value) { return group_text(integer_text(value)); }

std::string group_thousands(std::uint64_t value) { return group_text(integer_text(value)); }

// shortest_double's exponent form has one digit before the point and its
// nan/inf hold no digits, so grouping the leading digit run is enough.
std::string group_thousands(double value) { return group_text(shortest_double(value)); }

std::string group_thousands(double value, int decimals) {
  const std::string text = fixed(value, decimals);
  if (!std::isfinite(value)) return text;
  return group_text(text);
}

std::string iso_utc(std::chrono::system_clock::time_point when) {
  const Civil c = civil(when);
  char buf[64];
  if (c.micros != 0) {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u.%06lld+00:00", c.year, c.month, c.day,
                  c.hour, c.minute, c.second, c.micros);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u+00:00", c.year, c.month, c.day, c.hour,
                  c.minute, c.second);
  }
  return buf;
}

std::string compact_stamp(std::chrono::system_clock::time_point when) {
  const Civil c = civil(when);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02u%02u%02u", c.year, c.month, c.day, c.hour, c.minute,
                c.second);
  return buf;
}

}  // namespace base
