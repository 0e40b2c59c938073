/*
 * Checks that the fast decimal routines write_short_decimal and read_short_decimal agree exactly
 * with std::to_chars and std::from_chars wherever they answer. Either routine may decline by
 * returning nullptr, and then nothing is compared. Written text is compared byte for byte. For
 * reading, both the end pointer and the bit pattern of the parsed value are compared. Inputs come
 * from a grid of short decimals and their neighbours, from seeded random bit patterns, and from
 * fixed edge strings.
 */
#include "usd/detail/short_numbers.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace usd::detail {
namespace {

// The fast paths must give exactly what std::to_chars / std::from_chars give,
// wherever they answer: the writer's output is compared byte for byte.
template <class F>
void expect_writes_as_to_chars(F v) {
  char fast[32];
  char* end = write_short_decimal(fast, v);
  // A null end means the fast writer declined this value, so only the values it does write are
  // held to the reference.
  if (end == nullptr) return;
  char general[64];
  // to_chars with no format writes the shortest text that reads back to the same value, which is
  // the reference output.
  char* general_end = std::to_chars(general, general + sizeof general, v).ptr;
  ASSERT_EQ(std::string_view(fast, static_cast<std::size_t>(end - fast)),
            std::string_view(general, static_cast<std::size_t>(general_end - general)))
      << "value bits differ for " << static_cast<double>(v);
}

template <class F>
void expect_reads_as_from_chars(std::string_view text) {
  F fast = 0;
  const char* end = read_short_decimal(text.data(), text.data() + text.size(), fast);
  if (end == nullptr) return;
  F general = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), general);
  ASSERT_EQ(end, r.ptr) << text;
  // The bits are compared rather than the values, so a result of 0 where from_chars gives -0
  // fails, although == would accept it.
  ASSERT_EQ(std::memcmp(&fast, &general, sizeof(F)), 0) << text;
}

TEST(ShortNumbers, WriteMatchesToCharsForDecimalsAndRandomBits) {
  // Short decimals (the common case), their neighbours, and random values.
  for (int k = 0; k <= 7; ++k) {
    for (std::int64_t d = -20000; d <= 20000; d += 7) {
      // Example: d = -20000 with k = 7 gives -0.002. k sets zero to seven decimal places, and d
      // steps by 7 across plus and minus 20000.
      const double x = static_cast<double>(d) / std::pow(10.0, k);
      // Each value is tried with its nearest float neighbours above and below, which lie one step
      // off a short decimal.
      for (float f : {static_cast<float>(x), std::nextafter(static_cast<float>(x), 1e9f),
                      std::nextafter(static_cast<float>(x), -1e9f)}) {
        expect_writes_as_to_chars(f);
      }
      for (double g : {x, std::nextafter(x, 1e300), std::nextafter(x, -1e300)}) expect_writes_as_to_chars(g);
    }
  }
  // A fixed seed makes a failing value reproducible.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 2'000'000; ++i) {
    const std::uint64_t bits = rng();
    float f;
    // The low 32 bits become a float and all 64 bits become a double, so NaNs, infinities and
    // subnormals are among the inputs.
    const auto b32 = static_cast<std::uint32_t>(bits);
    std::memcpy(&f, &b32, sizeof f);
    expect_writes_as_to_chars(f);
    double g;
    std::memcpy(&g, &bits, sizeof g);
    expect_writes_as_to_chars(g);
    // Values in the fast path's range, at full precision.
    const double u = std::ldexp(static_cast<double>(bits >> 11), -53) * 12000.0 - 6000.0;
    expect_writes_as_to_chars(static_cast<float>(u));
    expect_writes_as_to_chars(u);
  }
  // These are signed zeros and values on either side of 0.001 and of 10000.
  for (float f : {0.0f, -0.0f, 0.001f, 0.0009f, 0.00099999f, 9999.999f, 10000.0f, 1e-3f, 5e-4f, 123.456f}) {
    expect_writes_as_to_chars(f);
  }
}

TEST(ShortNumbers, ReadMatchesFromChars) {
  // Malformed texts such as "-", "." and "1.2.3" check that both readers stop at the same place.
  // The list also has integers one past 2^24 and 2^53, and more digits than a double holds.
  const std::string_view kTexts[] = {"0",     "-0",       "1",      "0.25",   "-1.5",         ".5",   "5.",
                                     "5.e3",  "1e5",      "1.5E-3", "007.50", "0.0000000001", "-",    ".",
                                     "1.2.3", "16777217", "9007199254740993", "0.1x",
                                     "12345678901234567890", "3.14159265358979323846"};
  for (std::string_view t : kTexts) {
    expect_reads_as_from_chars<float>(t);
    expect_reads_as_from_chars<double>(t);
  }
  std::mt19937_64 rng(7);
  for (int i = 0; i < 500'000; ++i) {
    const std::uint64_t bits = rng();
    // scale, from 0 to 11, is how many digits end up after the inserted point. For example, 12345
    // with scale 2 becomes "123.45". No point is inserted when scale is not below the digit count.
    const int scale = static_cast<int>(bits % 12);
    std::string text = std::to_string((bits >> 8) % 100'000'000'000ULL);
    if (scale != 0 && static_cast<std::size_t>(scale) < text.size()) text.insert(text.size() - scale, ".");
    if (bits & 1) text.insert(0, "-");
    expect_reads_as_from_chars<float>(text);
    expect_reads_as_from_chars<double>(text);
  }
}

}  // namespace
}  // namespace usd::detail
