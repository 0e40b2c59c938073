// Encodings of the crate writer: the chunked LZ4 wrapper, the integer coding
// of index lists and integer arrays, and the compressed forms of half, float
// and double arrays. Everything is appended to a byte buffer, little-endian.
//
//   std::string out;
//   usd::crate::append_int_block(out, std::span<const std::uint32_t>(indexes));  // u64 length + LZ4 wrapper
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace usd::crate {

// Appends the bytes of `v` to `out`, as they lie in memory (crate files are
// little-endian, as every machine this builds on).
template <class T>
void put(std::string& out, T v) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));
  out.append(bytes, sizeof(T));
}

// `in` as the format's LZ4 wrapper: a chunk count byte 0 and one LZ4 block
// when it fits one block, else up to 127 chunks of { i32 length, block }.
// Throws usd::UsdError for an input larger than 127 chunks.
void append_lz4(std::string& out, std::string_view in);

// A u64 length, then the LZ4 wrapper of `in` (the length counts the wrapper):
// how the structural sections store their compressed blocks.
void append_sized_lz4(std::string& out, std::string_view in);

// The integer coding of `values` (common delta, 2-bit codes, variable part),
// as OpenUSD forms it: the most frequent delta is the common one (the largest
// on a tie). Empty for no values. T is int32, uint32, int64 or uint64.
template <class T>
void append_int_encoding(std::string& out, std::span<const T> values);

// An "int block": u64 length, then the LZ4 wrapper of the integer coding.
// `scratch`, when given, holds the coding on the way (reused across calls).
template <class T>
void append_int_block(std::string& out, std::span<const T> values, std::string* scratch = nullptr);

// The compressed form of a float array of at least 16 elements, after its
// count: 'i' and an int block when every element is a whole number in the
// int32 range; else 't', a u32 table size, the table and an int block of
// indexes when at most min(n / 4, 1024) distinct values occur; returns false
// (and appends nothing) when neither fits. S is the stored element: uint16_t
// (binary16 bits of a half), float or double; `as_double` gives its number.
bool append_compressed_halves(std::string& out, std::span<const std::uint16_t> bits);
bool append_compressed_floats(std::string& out, std::span<const float> values);
bool append_compressed_doubles(std::string& out, std::span<const double> values);

// The binary16 bits of a float that a half holds exactly (rounded to nearest
// even otherwise); decode.h has the way back (half_to_float).
[[nodiscard]] std::uint16_t half_bits(float value);

}  // namespace usd::crate
