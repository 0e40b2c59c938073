// Fast paths for the numbers layers are mostly made of: short decimals such
// as "0.25", "-1" or "1.501". The general routines (std::from_chars and
// std::to_chars, exact for every input) cost a few hundred instructions a
// number; these take a few dozen, give exactly the same result where they
// answer, and say so when they do not, so the caller falls back to the
// general routine.
//
// Both rest on one fact: a decimal d / 10^k with d and 10^k exactly
// representable in the floating type (d < 2^24 and k <= 10 for float, d <
// 2^53 and k <= 22 for double) is correctly rounded by one IEEE division.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace usd::detail {

template <class F>
struct ShortDecimalLimits;
template <>
struct ShortDecimalLimits<float> {
  static constexpr std::uint64_t kMaxDigits = std::uint64_t{1} << 24;
  static constexpr int kMaxScale = 10;
};
template <>
struct ShortDecimalLimits<double> {
  static constexpr std::uint64_t kMaxDigits = std::uint64_t{1} << 53;
  static constexpr int kMaxScale = 22;
};

template <class F>
inline constexpr F kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                     1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Reads "[-]digits[.digits]" at [p, end) with no exponent after it, as
// std::from_chars would read it into F. Returns the end of the number, or
// nullptr when the text is not that plain case or its value cannot be formed
// exactly by the one division (the caller then uses std::from_chars).
template <class F>
const char* read_short_decimal(const char* p, const char* end, F& out) {
  static_assert(std::is_same_v<F, float> || std::is_same_v<F, double>);
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  // More than 19 digits may wrap `digits`; such a number is refused below.
  std::uint64_t digits = 0;
  const char* first = p;
  for (; p != end && static_cast<unsigned>(*p - '0') < 10; ++p) digits = digits * 10 + static_cast<unsigned>(*p - '0');
  auto length = p - first;
  int scale = 0;  // digits after the point
  if (p != end && *p == '.') {
    ++p;
    const char* fraction = p;
    for (; p != end && static_cast<unsigned>(*p - '0') < 10; ++p) digits = digits * 10 + static_cast<unsigned>(*p - '0');
    scale = static_cast<int>(p - fraction);
    if (scale == 0) return nullptr;
    length += scale;
  }
  if (length == 0 || length > 19 || scale > ShortDecimalLimits<F>::kMaxScale) return nullptr;
  if (digits >= ShortDecimalLimits<F>::kMaxDigits) return nullptr;
  if (p != end && (*p == 'e' || *p == 'E')) return nullptr;
  F v = static_cast<F>(static_cast<std::int64_t>(digits));  // below 2^53: one signed conversion
  if (scale != 0) v /= kPowersOfTen<F>[scale];
  out = negative ? -v : v;
  return p;
}

// Writes v as std::to_chars(first, last, v) does (the shortest text that
// reads back to v, fixed notation unless scientific is shorter) when that
// text is a fixed decimal between 0.001 and 10000 (or zero) of at most 7
// decimals for a float, 9 for a double, and returns its end; nullptr when v is outside that case or the text cannot be told
// cheaply. `p` has room for 24 bytes.
template <class F>
char* write_short_decimal(char* p, F v) {
  static_assert(std::is_same_v<F, float> || std::is_same_v<F, double>);
  const bool negative = std::signbit(v);
  const F a = negative ? -v : v;
  if (!(a < F(10000))) return nullptr;  // also NaN
  if (a == 0) {
    if (negative) *p++ = '-';
    *p++ = '0';
    return p;
  }
  if (a < F(0.0009)) return nullptr;
  // A number with more decimals than kMostScale is left to the general
  // routine, and told from a short one at once: when no number of
  // kMostScale decimals next to v reads back to v, none with fewer does
  // either. (The probe works in double; where that rounds twice it can only
  // send a short number to the general routine, never give wrong text.)
  constexpr int kMostScale = std::is_same_v<F, float> ? 7 : 9;
  {
    const double probe = static_cast<double>(a) * kPowersOfTen<double>[kMostScale];
    const auto nearest = static_cast<std::int64_t>(probe + 0.5);
    bool near = false;
    for (std::int64_t d = nearest - 1; d <= nearest + 1 && !near; ++d) {
      near = static_cast<F>(static_cast<double>(d) / kPowersOfTen<double>[kMostScale]) == a;
    }
    if (!near) return nullptr;
  }
  // The fewest decimals k at which a k-decimal number reads back to v is the
  // shortest text; among k-decimal numbers only the ones next to a * 10^k can.
  // When two of them read back, the general routine picks between them.
  // Where the k-decimal numbers lie further apart than a unit in the last
  // place of v, only the nearest one can read back to v.
  // (a is normal here: its unbiased exponent from its bits, 2^that - the
  // mantissa bits as a double built from its bits.)
  double ulp = 0;
  if constexpr (std::is_same_v<F, float>) {
    const auto biased = static_cast<std::int64_t>(std::bit_cast<std::uint32_t>(a) >> 23);
    ulp = std::bit_cast<double>(static_cast<std::uint64_t>(biased - 127 - 23 + 1023) << 52);
  } else {
    const auto biased = static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(a) >> 52);
    ulp = std::bit_cast<double>(static_cast<std::uint64_t>(biased - 52) << 52);
  }
  for (int k = 0; k <= kMostScale; ++k) {
    const double scaled = static_cast<double>(a) * static_cast<double>(kPowersOfTen<double>[k]);
    if (scaled >= static_cast<double>(ShortDecimalLimits<F>::kMaxDigits) - 2) return nullptr;
    const auto nearest = static_cast<std::int64_t>(scaled + 0.5);
    auto reads_back = [&](std::int64_t d) {
      F back = static_cast<F>(d);
      if (k != 0) back /= kPowersOfTen<F>[k];
      return back == a;
    };
    std::int64_t found = nearest;
    if (1.0 / kPowersOfTen<double>[k] > ulp) {
      if (!reads_back(nearest)) continue;
    } else {
      int hits = 0;
      for (std::int64_t d = nearest - 1; d <= nearest + 1; ++d) {
        if (reads_back(d)) {
          found = d;
          ++hits;
        }
      }
      if (hits > 1) return nullptr;
      if (hits == 0) continue;
    }
    // Text: [-]int[.frac] with k fractional digits, the last one not zero
    // (k is the fewest), so no trailing zeros to strip.
    char digits[24];
    int n = 0;
    for (std::int64_t d = found; d != 0; d /= 10) digits[n++] = static_cast<char>('0' + d % 10);
    // Three or more zeros after the point: scientific is as short or shorter.
    if (n + 2 < k) return nullptr;
    while (n <= k) digits[n++] = '0';  // the integer part's 0 and leading zeros
    if (negative) *p++ = '-';
    for (int i = n - 1; i >= 0; --i) {
      if (i == k - 1) *p++ = '.';
      *p++ = digits[i];
    }
    return p;
  }
  return nullptr;
}

}  // namespace usd::detail
