// Number and value texts for messages, reports, files and stamps, written as
// the rest of the system reads them: Python's str()/repr() forms of values,
// correctly rounded fixed decimals, half-even rounding, ISO-8601 stamps.
//
//   base::value_text(1e-05)            // "1e-05"
//   base::fixed(-0.001, 2)             // "-0.00"
//   base::round_half_even(2.67455, 4)  // 2.6745 (the double lies below the tie)
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/record.h"

namespace base {

// Shortest decimal digits that read back as the same double (Python repr):
// positional with at least one decimal when the decimal exponent lies in
// -4..15 (1.0, 0.0001, 1000000000000000.0), else scientific with a sign and at
// least two exponent digits (1e-05, 1.5e+16); "-0.0" keeps the sign; NaN is
// "nan" whatever its sign bit, infinities "inf" and "-inf".
[[nodiscard]] std::string shortest_double(double value);

// Decimal text of an integer, "-" when negative.
[[nodiscard]] std::string integer_text(std::int64_t value);
[[nodiscard]] std::string integer_text(std::uint64_t value);

// Value text: how a value is written into a message, report line or table
// cell (Python str()). A text unchanged; an integer in decimal; a float by
// shortest_double; true/false as True/False; null as None; a list as
// [<literal>, <literal>] and a record as {<literal key>: <literal value>, ...}
// in stored order ("[]" and "{}" when empty).
[[nodiscard]] std::string value_text(const Record& value);
[[nodiscard]] std::string value_text(double value);
[[nodiscard]] std::string value_text(bool value);
[[nodiscard]] std::string value_text(std::string_view text);
[[nodiscard]] std::string value_text(const char* text);
[[nodiscard]] std::string value_text(const std::string& text);
template <std::integral T>
  requires(!std::same_as<T, bool>)
[[nodiscard]] std::string value_text(T value) {
  if constexpr (std::is_signed_v<T>) return integer_text(static_cast<std::int64_t>(value));
  else return integer_text(static_cast<std::uint64_t>(value));
}

// An optional value: "None" when empty, else the value's text.
template <typename T>
[[nodiscard]] std::string value_text(const std::optional<T>& value) {
  return value ? value_text(*value) : std::string("None");
}

// Literal form (Python repr): the value text, except that a text is quoted:
// single quotes, or double quotes when it holds a single quote and no double
// one; backslash and the enclosing quote are escaped, tab/line feed/carriage
// return as \t \n \r, other control and non-printable characters as \xhh
// (\uhhhh above U+00FF, \Uhhhhhhhh above U+FFFF); printable non-ASCII
// characters stay as they are. Without a Unicode database, unassigned code
// points count as printable (Python would escape them).
// Invalid UTF-8 bytes become U+FFFD (decoded with replacement first).
[[nodiscard]] std::string literal_form(const Record& value);
[[nodiscard]] std::string literal_form(std::string_view text);
[[nodiscard]] std::string literal_form(const char* text);
[[nodiscard]] std::string literal_form(const std::string& text);

// Fixed-point text with exactly `decimals` digits after the point (none and
// no point for 0), correctly rounded from the exact double, exact ties to
// even (Python f"{v:.Nf}"). A negative value that rounds to zero keeps its
// sign ("-0.00"); NaN is "nan", infinities "inf"/"-inf".
// Throws ValueError when decimals is negative.
[[nodiscard]] std::string fixed(double value, int decimals);

// Fixed text with a sign always ("+0.0120", "-1.50", "+0.00"; Python
// f"{v:+.Nf}"); NaN "+nan", infinities "+inf"/"-inf".
[[nodiscard]] std::string fixed_signed(double value, int decimals);

// Python round(value, places): the double nearest to the decimal obtained by
// rounding the exact double to `places` decimals, ties to even
// (2.67455 -> 2.6745 because the stored double lies below the tie;
// 0.00025 -> 0.0003). Negative places round to tens, hundreds, ...
// NaN and infinities come back unchanged. Throws OverflowError "rounded value
// too large to represent" when the result does not fit a double.
[[nodiscard]] double round_half_even(double value, int places);

// Python "{:,}" forms: digits grouped by three with commas.
// group_thousands(1234567) is "1,234,567"; group_thousands(1500000.7) is
// "1,500,000.7" (a float in its shortest form, shortest_double, then grouped:
// 1500000.0 gives "1,500,000.0", 1e16 gives "1e+16"); group_thousands(-1234.5, 2)
// is "-1,234.50" (fixed() then grouped); nan/inf unchanged.
[[nodiscard]] std::string group_thousands(std::int64_t value);
[[nodiscard]] std::string group_thousands(std::uint64_t value);
[[nodiscard]] std::string group_thousands(double value);
[[nodiscard]] std::string group_thousands(double value, int decimals);
// Any other integer type (int, unsigned, ...), so that group_thousands(1000)
// is not ambiguous between the integer and the float forms.
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, std::int64_t> && !std::same_as<T, std::uint64_t>)
[[nodiscard]] std::string group_thousands(T value) {
  if constexpr (std::is_signed_v<T>) return group_thousands(static_cast<std::int64_t>(value));
  else return group_thousands(static_cast<std::uint64_t>(value));
}

// Python datetime.isoformat() of a UTC instant: "2026-12-14T17:44:23.123456+00:00";
// the fraction (microseconds, truncated) only when it is not zero.
[[nodiscard]] std::string iso_utc(std::chrono::system_clock::time_point when);

// Compact UTC stamp "%Y%m%dT%H%M%S", e.g. "20261214T174423".
[[nodiscard]] std::string compact_stamp(std::chrono::system_clock::time_point when);

}  // namespace base
