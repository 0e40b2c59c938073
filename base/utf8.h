// UTF-8 text helpers with Python's str semantics: code-point counts for column
// widths, decoding with replacement, Unicode white space.
//
//   base::code_points("Δx");            // 2
//   base::decode_replace("a\xffb");     // "a\uFFFDb", as bytes.decode(errors="replace")
//   base::rjust("—", 10);               // nine blanks and the dash
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Inline constant: U+FFFD REPLACEMENT CHARACTER.
inline constexpr char32_t kReplacementChar = 0xFFFD;

// Valid UTF-8 of `bytes`: each maximal invalid subsequence (stray continuation
// byte, truncated sequence, overlong form, surrogate, value above U+10FFFF) is
// replaced by one U+FFFD, as Python's bytes.decode("utf-8", errors="replace").
[[nodiscard]] std::string decode_replace(std::string_view bytes);

// True when `bytes` is valid UTF-8 (no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Code points of `bytes` (decoded with replacement), and the reverse.
[[nodiscard]] std::u32string to_code_points(std::string_view bytes);
[[nodiscard]] std::string from_code_points(std::u32string_view points);
// UTF-8 of one code point (a surrogate or value above U+10FFFF gives U+FFFD).
[[nodiscard]] std::string encode(char32_t point);

// Number of code points (Python len() of the decoded text); each replaced
// invalid subsequence counts as one.
[[nodiscard]] std::size_t code_points(std::string_view bytes);

// Python str.isspace() for one code point: \t \n \v \f \r, U+001C..U+001F,
// blank, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
[[nodiscard]] bool is_space(char32_t point);

// Python str.strip()/lstrip()/rstrip() without arguments: Unicode white space
// removed from both ends / the start / the end. Invalid bytes are kept as
// they are (they are not white space).
[[nodiscard]] std::string strip(std::string_view text);
[[nodiscard]] std::string lstrip(std::string_view text);
[[nodiscard]] std::string rstrip(std::string_view text);

// Python str.ljust/rjust: padded with blanks to `width` code points; a longer
// text is returned whole.
[[nodiscard]] std::string ljust(std::string_view text, std::size_t width);
[[nodiscard]] std::string rjust(std::string_view text, std::size_t width);

// Python separator.join(items): the items with `separator` between
// neighbours; "" for no items.
[[nodiscard]] std::string join(const std::vector<std::string>& items, std::string_view separator);
// ASCII letters A-Z lowered, every other byte unchanged, whatever the locale:
// for protocol words (URL schemes, header names) and fixed answers ("yes"),
// where no other character may match.
[[nodiscard]] std::string ascii_lower(std::string_view text);

// True when `text` begins with `prefix`, ASCII letters compared without case
// ("HTTPS://h" begins with "https://").
[[nodiscard]] bool starts_with_nocase(std::string_view text, std::string_view prefix);

}  // namespace base
