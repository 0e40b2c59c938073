// Records and the value rules every module shares: truth, "absent" versus
// "present with no value", and Python-compatible float()/int() conversions.
//
//   base::Record r = base::Record::parse(R"({"a": null})");
//   base::has_key(r, "a");                 // true: present, holding no value
//   base::to_float(base::Record("1_000.5"));  // 1000.5
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/errors.h"

namespace base {

// A string-keyed record in insertion order. Integers, floats and booleans stay
// distinct kinds; a key holding null is present, an absent key is not.
using Record = nlohmann::ordered_json;

// The truth rule: null, false, 0, 0.0, -0.0, "", [] and {} are false;
// everything else is true, NaN included.
[[nodiscard]] bool truthy(const Record& value);

// True when `record` is an object holding `key` (whatever its value, null
// included). False for an absent key and for a value that is not an object.
[[nodiscard]] bool has_key(const Record& record, std::string_view key);

// The value at `key`, or nullptr when `record` is not an object or lacks it.
[[nodiscard]] const Record* find(const Record& record, std::string_view key);

// Python's dict.get: the value at `key`, or `fallback` when the key is absent.
// A key present with null gives null, not `fallback`.
[[nodiscard]] Record get(const Record& record, std::string_view key, const Record& fallback = nullptr);

// True for null ("no value").
[[nodiscard]] bool is_none(const Record& value);

// True for an integer or a float; false for a boolean, which JSON keeps apart.
[[nodiscard]] bool is_number(const Record& value);
// True for an integer (signed or unsigned); false for a boolean or a float.
[[nodiscard]] bool is_integer(const Record& value);

// Python's name for the kind of a value, for type-error messages:
// "NoneType", "bool", "int", "float", "str", "list", "dict" ("bytes" for binary).
[[nodiscard]] std::string_view type_name(const Record& value);

// Python float(value): numbers as they are (integers converted), true/false as
// 1.0/0.0, texts by parse_float. Any other kind (null, list, record) throws
// TypeError "float() argument must be a string or a real number, not '<type>'".
[[nodiscard]] double to_float(const Record& value);

// Python float(text): surrounding Unicode white space ignored; ASCII decimal or
// exponent notation with single underscores between digits; "inf",
// "infinity" and "nan" in any case with an optional sign. Anything else throws
// ValueError "could not convert string to float: <literal form of text>",
// e.g. could not convert string to float: 'abc'.
[[nodiscard]] double parse_float(std::string_view text);

// Python int(value) for a value in a record: integers as they are, true/false
// as 1/0, floats truncated toward zero (float_to_int), texts by parse_int.
// Other kinds throw TypeError "int() argument must be a string, a bytes-like
// object or a real number, not '<type>'". An unsigned integer above the int64
// range throws OverflowError "Python int too large to convert to C long".
[[nodiscard]] std::int64_t to_int(const Record& value);

// Python int(text) in base 10: surrounding Unicode white space ignored, an
// optional sign, ASCII digits (Python also takes other Unicode decimal digits;
// we do not) with single underscores between them. Anything
// else throws ValueError "invalid literal for int() with base 10: <literal form>".
// A value outside int64 throws OverflowError "Python int too large to convert to C long".
[[nodiscard]] std::int64_t parse_int(std::string_view text);

// Truncation toward zero, checked: NaN throws ValueError "cannot convert float
// NaN to integer", an infinity OverflowError "cannot convert float infinity to
// integer", a finite value outside int64 OverflowError "Python int too large
// to convert to C long".
[[nodiscard]] std::int64_t float_to_int(double value);

// The order comparisons of Python, for compare_number.
enum class Comparison { less, less_equal, greater, greater_equal };

// Python `value < number` (<=, >, >=) for a value read from a record and a
// number: integers, floats and booleans (1 and 0) compare by their exact
// values, so an int64 near 2**63 is not rounded through a double; any
// comparison involving NaN is false. Any other kind on either side (null, a
// text, a list, a record) throws TypeError "'>' not supported between
// instances of 'NoneType' and 'int'", with the operator and both Python kind
// names (type_name) as in that example.
//   compare_number(base::get(result, "lateral_g", 0), Comparison::greater, 0)
[[nodiscard]] bool compare_number(const Record& value, Comparison op, const Record& number);

// Checks of values that arrive inside a record or as a record-typed argument.

// The type error for an argument of the wrong kind: "<name> must be <expected>,
// not '<type_name(value)>'", e.g. kind_error("vehicle", "a dict", v).
[[nodiscard]] TypeError kind_error(std::string_view name, std::string_view expected, const Record& value);

// Throws kind_error(name, "a dict", value) unless `value` is a record.
void require_dict(const Record& value, std::string_view name);

// int() of a count argument that accepts any number: integers as they are,
// floats and booleans truncated toward zero (to_int); any other kind throws
// kind_error(name, "an int", value).
[[nodiscard]] std::int64_t int_argument(const Record& value, std::string_view name);

// float(record[key]) when the key is present (a null value included, which
// float() refuses), else `fallback`.
[[nodiscard]] double float_or(const Record& record, std::string_view key, double fallback);

// The value of the first key whose value is true (truthy), or null.
[[nodiscard]] Record first_truthy(const Record& record, std::initializer_list<std::string_view> keys);

}  // namespace base
