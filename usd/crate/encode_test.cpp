#include "usd/crate/encode.h"

#include <lz4.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "usd/crate/decode.h"
#include "usd/crate/format.h"

namespace usd::crate {
namespace {

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

// The LZ4 wrapper of one block, undone with the library (any valid block
// decodes the same, whatever bytes this LZ4 version produces).
std::string unwrap(std::string_view wrapped, std::size_t size) {
  EXPECT_EQ(wrapped[0], 0);
  std::string out(size, '\0');
  const int n = LZ4_decompress_safe(wrapped.data() + 1, out.data(), static_cast<int>(wrapped.size() - 1),
                                    static_cast<int>(size));
  EXPECT_EQ(n, static_cast<int>(size));
  return out;
}

TEST(CrateEncode, IntegerCodingMatchesTheFormatsWorkedExamples) {
  std::string out;
  // Field-set list of the tiny file: common delta 1, codes 1,1,1,0 | 1,1,0,0 | 0,1.
  const std::vector<std::uint32_t> sets = {0, kInvalidIndex, 1, 2, kInvalidIndex, 3, 4, 5, 6, kInvalidIndex};
  append_int_encoding(out, std::span<const std::uint32_t>(sets));
  EXPECT_EQ(out, bytes({1, 0, 0, 0, 0x15, 0x05, 0x04, 0x00, 0xFF, 0x02, 0xFD, 0x04, 0xF9}));
  // Codes 2 and 3, common delta 0.
  out.clear();
  const std::vector<std::int32_t> wide = {10, 10, 10, 300, 70000, 70000};
  append_int_encoding(out, std::span<const std::int32_t>(wide));
  EXPECT_EQ(out, bytes({0, 0, 0, 0, 0x81, 0x03, 0x0A, 0x22, 0x01, 0x44, 0x10, 0x01, 0x00}));
  // 64-bit, a tie goes to the larger delta.
  out.clear();
  const std::vector<std::int64_t> tie = {-1, 5};
  append_int_encoding(out, std::span<const std::int64_t>(tie));
  EXPECT_EQ(out, bytes({6, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xFF, 0xFF}));
  // Wrapping differences of full-range values.
  out.clear();
  const std::vector<std::uint64_t> extremes = {0, ~0ULL, 0, ~0ULL};
  append_int_encoding(out, std::span<const std::uint64_t>(extremes));
  // Deltas 0, -1, 1, -1 (modulo 2^64): common -1, two small ones.
  EXPECT_EQ(out, bytes({-1 & 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x11, 0, 0, 1, 0}));
}

TEST(CrateEncode, IntBlockAndEmptyWrapper) {
  std::string out;
  append_int_block(out, std::span<const std::int32_t>());
  EXPECT_EQ(out, bytes({2, 0, 0, 0, 0, 0, 0, 0, 0, 0}));  // u64 2, then "00 00"
  out.clear();
  std::vector<std::int32_t> seq(1000);
  for (int i = 0; i < 1000; ++i) seq[static_cast<std::size_t>(i)] = i * 7 - 3;
  append_int_block(out, std::span<const std::int32_t>(seq));
  std::uint64_t len = 0;
  std::memcpy(&len, out.data(), 8);
  ASSERT_EQ(len, out.size() - 8);
  std::string encoded;
  append_int_encoding(encoded, std::span<const std::int32_t>(seq));
  EXPECT_EQ(unwrap(std::string_view(out).substr(8), encoded.size()), encoded);
}

// A list with thousands of distinct deltas: the most frequent one (the
// larger on a tie) is still the common delta, and the list decodes back.
template <class T>
void expect_common_delta_of_long_list(std::int64_t repeated, std::int64_t other, int other_every,
                                      std::int64_t expected) {
  std::vector<T> values;
  std::int64_t v = 0;
  const auto add = [&](std::int64_t delta) {
    v += delta;
    values.push_back(static_cast<T>(v));
  };
  for (std::int64_t i = 0; i < 20000; ++i) {
    add(i * 3 + 1000);  // each delta once
    if (i % 4 == 0) add(repeated);
    if (i % other_every == 2) add(other);
  }
  std::string out;
  append_int_encoding(out, std::span<const T>(values));
  using S = std::conditional_t<sizeof(T) == 4, std::int32_t, std::int64_t>;
  S common = 0;
  std::memcpy(&common, out.data(), sizeof(S));
  EXPECT_EQ(common, static_cast<S>(expected));
  std::vector<T> back(values.size());
  decode_integers<T>(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()),
                     back.size(), back.data());
  EXPECT_EQ(back, values);
}

TEST(CrateEncode, CommonDeltaOfListsWithManyDistinctDeltas) {
  // Each case: a delta repeated 5000 times, another as often (every 4th
  // step: a tie) or half as often, and the common delta expected.
  expect_common_delta_of_long_list<std::int32_t>(-7, -9, 4, -7);
  expect_common_delta_of_long_list<std::int32_t>(-7, 5, 4, 5);
  expect_common_delta_of_long_list<std::int32_t>(-7, 5, 8, -7);
  expect_common_delta_of_long_list<std::uint32_t>(3, -2, 4, 3);
  expect_common_delta_of_long_list<std::int64_t>(-(std::int64_t{1} << 40), -1, 4, -1);
  expect_common_delta_of_long_list<std::int64_t>(-(std::int64_t{1} << 40), -1, 8, -(std::int64_t{1} << 40));
  expect_common_delta_of_long_list<std::uint64_t>(12, 11, 4, 12);
}

TEST(CrateEncode, FloatArraysAsWholeNumbersOrLookupTable) {
  struct Case {
    const char* name;
    std::vector<float> values;
    int form;  // 'i', 't' or 0 (stays raw)
  };
  std::vector<float> whole(17), pairs(16), many(20), with_nan(16, 1.0f), minus_zero(16, 2.0f);
  for (int i = 0; i < 17; ++i) whole[static_cast<std::size_t>(i)] = static_cast<float>(i);
  for (int i = 0; i < 16; ++i) pairs[static_cast<std::size_t>(i)] = i % 2 == 0 ? 0.5f : 1.5f;
  for (int i = 0; i < 20; ++i) many[static_cast<std::size_t>(i)] = 0.25f * static_cast<float>(i) + 0.1f;
  with_nan[3] = std::numeric_limits<float>::quiet_NaN();
  with_nan[0] = 0.5f;
  minus_zero[5] = -0.0f;
  const Case cases[] = {
      {"whole", whole, 'i'},     {"pairs", pairs, 't'},           {"distinct", many, 0},
      {"nan", with_nan, 't'},    {"minus zero is whole", minus_zero, 'i'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    const bool done = append_compressed_floats(out, c.values);
    EXPECT_EQ(done, c.form != 0);
    if (c.form == 0) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], static_cast<char>(c.form));
  }
  // The format's example: 0.5, 1.5 alternating gives a table of two and the
  // indexes 0, 1, 0, 1, ...
  std::string out;
  ASSERT_TRUE(append_compressed_floats(out, pairs));
  EXPECT_EQ(out.substr(0, 13), bytes({'t', 2, 0, 0, 0, 0, 0, 0, 0x3F, 0, 0, 0xC0, 0x3F}));
  std::string encoded;
  std::vector<std::uint32_t> idx(16);
  for (int i = 0; i < 16; ++i) idx[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(i % 2);
  append_int_encoding(encoded, std::span<const std::uint32_t>(idx));
  EXPECT_EQ(unwrap(std::string_view(out).substr(13 + 8), encoded.size()), encoded);
}

TEST(CrateEncode, HalfBitsRoundTripAndRound) {
  for (float f : {0.0f, -0.0f, 1.0f, -2.5f, 65504.0f, 6.1035156e-05f, 5.9604645e-08f}) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(half_to_float(half_bits(f))), std::bit_cast<std::uint32_t>(f)) << f;
  }
  EXPECT_EQ(half_bits(1.0f), 0x3C00);
  EXPECT_EQ(half_bits(-2.0f), 0xC000);
  EXPECT_EQ(half_bits(std::numeric_limits<float>::infinity()), 0x7C00);
  EXPECT_TRUE(std::isnan(half_to_float(half_bits(std::numeric_limits<float>::quiet_NaN()))));
  EXPECT_EQ(half_bits(1e6f), 0x7C00);  // beyond the largest half
}

}  // namespace
}  // namespace usd::crate
