#include "base/record.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include <locale.h>

#include "base/errors.h"
#include "base/utf8.h"
#include "base/value_text.h"

namespace base {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Python accepts "_" in numeric literals only between two digits. Returns the
// text without underscores, or nothing when an underscore is misplaced.
std::optional<std::string> remove_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (i == 0 || i + 1 == s.size() || !is_digit(s[i - 1]) || !is_digit(s[i + 1])) return std::nullopt;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Python's float grammar after sign and underscores are dealt with:
// digits ["." [digits]] | "." digits, then optionally e|E [sign] digits.
bool is_decimal_float(std::string_view s) {
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

[[noreturn]] void int_too_large() { throw OverflowError("Python int too large to convert to C long"); }

}  // namespace

bool truthy(const Record& value) {
  switch (value.type()) {
    case Record::value_t::null: return false;
    case Record::value_t::boolean: return value.get<bool>();
    case Record::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Record::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Record::value_t::number_float: return value.get<double>() != 0.0;  // NaN != 0: true
    case Record::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Record::value_t::array:
    case Record::value_t::object: return !value.empty();
    case Record::value_t::binary: return !value.get_binary().empty();
    case Record::value_t::discarded: return false;
  }
  return false;
}

const Record* find(const Record& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  const auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

bool has_key(const Record& record, std::string_view key) { return find(record, key) != nullptr; }

Record get(const Record& record, std::string_view key, const Record& fallback) {
  const Record* found = find(record, key);
  return found ? *found : fallback;
}

bool is_none(const Record& value) { return value.is_null(); }

bool is_number(const Record& value) { return value.is_number(); }

bool is_integer(const Record& value) { return value.is_number_integer(); }

std::string_view type_name(const Record& value) {
  switch (value.type()) {
    case Record::value_t::null: return "NoneType";
    case Record::value_t::boolean: return "bool";
    case Record::value_t::number_integer:
    case Record::value_t::number_unsigned: return "int";
    case Record::value_t::number_float: return "float";
    case Record::value_t::string: return "str";
    case Record::value_t::array: return "list";
    case Record::value_t::object: return "dict";
    case Record::value_t::binary: return "bytes";
    case Record::value_t::discarded: break;
  }
  return "NoneType";
}

namespace {

// Removes a leading '+' or '-' from `s`; true for '-'.
bool take_sign(std::string_view& s) {
  if (s.empty() || (s.front() != '+' && s.front() != '-')) return false;
  const bool negative = s.front() == '-';
  s.remove_prefix(1);
  return negative;
}

}  // namespace

double parse_float(std::string_view text) {
  const auto fail = [&]() -> double {
    throw ValueError("could not convert string to float: " + literal_form(text));
  };
  const std::string stripped = strip(text);
  std::string_view s = stripped;
  const bool negative = take_sign(s);
  if (iequals(s, "inf") || iequals(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (iequals(s, "nan")) return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  const std::optional<std::string> digits = remove_underscores(s);
  if (!digits || !is_decimal_float(*digits)) return fail();
  double value = 0.0;
  const char* first = digits->data();
  const char* last = first + digits->size();
  const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value untouched on overflow and underflow (a
    // subnormal included); strtod gives the IEEE results Python returns (inf,
    // a subnormal or zero). It runs in the C locale so that a host's decimal
    // comma cannot cut the text short.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    value = strtod_l(digits->c_str(), nullptr, c_locale);
  } else if (ec != std::errc() || ptr != last) {
    return fail();
  }
  return negative ? -value : value;
}

double to_float(const Record& value) {
  switch (value.type()) {
    case Record::value_t::boolean: return value.get<bool>() ? 1.0 : 0.0;
    case Record::value_t::number_integer: return static_cast<double>(value.get<std::int64_t>());
    case Record::value_t::number_unsigned: return static_cast<double>(value.get<std::uint64_t>());
    case Record::value_t::number_float: return value.get<double>();
    case Record::value_t::string: return parse_float(value.get_ref<const std::string&>());
    default:
      throw TypeError("float() argument must be a string or a real number, not '" +
                      std::string(type_name(value)) + "'");
  }
}

std::int64_t float_to_int(double value) {
  if (std::isnan(value)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(value)) throw OverflowError("cannot convert float infinity to integer");
  const double truncated = std::trunc(value);
  // 2^63 is exact as a double; every double below it and at or above -2^63 fits.
  if (truncated >= 9223372036854775808.0 || truncated < -9223372036854775808.0) int_too_large();
  return static_cast<std::int64_t>(truncated);
}

std::int64_t parse_int(std::string_view text) {
  const auto fail = [&]() -> std::int64_t {
    throw ValueError("invalid literal for int() with base 10: " + literal_form(text));
  };
  const std::string stripped = strip(text);
  std::string_view s = stripped;
  const bool negative = take_sign(s);
  const std::optional<std::string> digits = remove_underscores(s);
  if (!digits || digits->empty()) return fail();
  for (char c : *digits) {
    if (!is_digit(c)) return fail();
  }
  // Accumulate the magnitude as unsigned so that -2^63 is reachable.
  std::uint64_t magnitude = 0;
  for (char c : *digits) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) int_too_large();
    magnitude = magnitude * 10 + d;
  }
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (negative) {
    if (magnitude > kLimit) int_too_large();
    return magnitude == kLimit ? std::numeric_limits<std::int64_t>::min()
                               : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude >= kLimit) int_too_large();
  return static_cast<std::int64_t>(magnitude);
}

std::int64_t to_int(const Record& value) {
  switch (value.type()) {
    case Record::value_t::boolean: return value.get<bool>() ? 1 : 0;
    case Record::value_t::number_integer: return value.get<std::int64_t>();
    case Record::value_t::number_unsigned: {
      const std::uint64_t u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) int_too_large();
      return static_cast<std::int64_t>(u);
    }
    case Record::value_t::number_float: return float_to_int(value.get<double>());
    case Record::value_t::string: return parse_int(value.get_ref<const std::string&>());
    default:
      throw TypeError("int() argument must be a string, a bytes-like object or a real number, not '" +
                      std::string(type_name(value)) + "'");
  }
}

TypeError kind_error(std::string_view name, std::string_view expected, const Record& value) {
  std::string message(name);
  message += " must be ";
  message += expected;
  message += ", not '";
  message += type_name(value);
  message += "'";
  return TypeError(message);
}

void require_dict(const Record& value, std::string_view name) {
  if (!value.is_object()) throw kind_error(name, "a dict", value);
}

std::int64_t int_argument(const Record& value, std::string_view name) {
  if (value.is_boolean() || is_number(value)) return to_int(value);
  throw kind_error(name, "an int", value);
}

double float_or(const Record& record, std::string_view key, double fallback) {
  const Record* value = find(record, key);
  return value ? to_float(*value) : fallback;
}

Record first_truthy(const Record& record, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (const Record* value = find(record, key); value && truthy(*value)) return *value;
  }
  return nullptr;
}

namespace {

// A number of a record as Python sees it: an exact integer (int, unsigned,
// bool) or a double.
struct Number {
  bool is_integer = false;
  __int128 integer = 0;
  double real = 0.0;
};

std::optional<Number> number_of(const Record& value) {
  switch (value.type()) {
    case Record::value_t::boolean: return Number{true, value.get<bool>() ? 1 : 0, 0.0};
    case Record::value_t::number_integer: return Number{true, value.get<std::int64_t>(), 0.0};
    case Record::value_t::number_unsigned: return Number{true, value.get<std::uint64_t>(), 0.0};
    case Record::value_t::number_float: return Number{false, 0, value.get<double>()};
    default: return std::nullopt;
  }
}

// -1, 0 or 1 for integer against double; nothing when the double is NaN.
std::optional<int> order_integer_real(__int128 i, double d) {
  if (std::isnan(d)) return std::nullopt;
  // Every integer held here lies in [-2**63, 2**64).
  if (d >= 18446744073709551616.0) return -1;
  if (d < -9223372036854775808.0) return 1;
  const double whole = std::floor(d);
  const auto f = static_cast<__int128>(whole);
  if (i < f) return -1;
  if (i > f) return 1;
  return d > whole ? -1 : 0;
}

std::optional<int> order(const Number& a, const Number& b) {
  if (a.is_integer && b.is_integer) return a.integer < b.integer ? -1 : (a.integer > b.integer ? 1 : 0);
  if (a.is_integer) return order_integer_real(a.integer, b.real);
  if (b.is_integer) {
    const std::optional<int> o = order_integer_real(b.integer, a.real);
    if (!o) return o;
    return -*o;
  }
  if (std::isnan(a.real) || std::isnan(b.real)) return std::nullopt;
  return a.real < b.real ? -1 : (a.real > b.real ? 1 : 0);
}

std::string_view operator_text(Comparison op) {
  switch (op) {
    case Comparison::less: return "<";
    case Comparison::less_equal: return "<=";
    case Comparison::greater: return ">";
    case Comparison::greater_equal: return ">=";
  }
  return "?";
}

}  // namespace

bool compare_number(const Record& value, Comparison op, const Record& number) {
  const std::optional<Number> a = number_of(value);
  const std::optional<Number> b = number_of(number);
  if (!a || !b) {
    throw TypeError("'" + std::string(operator_text(op)) + "' not supported between instances of '" +
                    std::string(type_name(value)) + "' and '" + std::string(type_name(number)) + "'");
  }
  const std::optional<int> o = order(*a, *b);
  if (!o) return false;
  switch (op) {
    case Comparison::less: return *o < 0;
    case Comparison::less_equal: return *o <= 0;
    case Comparison::greater: return *o > 0;
    case Comparison::greater_equal: return *o >= 0;
  }
  return false;
}

}  // namespace base
