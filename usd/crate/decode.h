// Decoding the compressed forms of the crate format: the chunked LZ4 wrapper
// and the integer coding used by structural sections and integer arrays.
// Every input is untrusted: lengths are checked against the bytes given and
// outputs are never written past the room given. Errors are
// usd::crate::FormatError with a short description (the reader adds the file).
//
//   std::vector<std::uint8_t> raw(expected);
//   usd::crate::lz4_decompress(wrapper, raw);          // exactly raw.size() bytes
//   usd::crate::decompress_integers<std::int32_t>(block, n, out, scratch);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "usd/errors.h"

namespace usd::crate {

// A crate file that breaks the format.
class FormatError : public UsdError { public: using UsdError::UsdError; };

// Decompresses the chunked LZ4 wrapper `wrapper` (count byte, then one block
// or `count` length-prefixed chunks) into exactly `out.size()` bytes. Throws
// FormatError when the wrapper is malformed, a block is corrupt, or the
// output is not exactly that long.
void lz4_decompress(std::span<const std::uint8_t> wrapper, std::span<std::uint8_t> out);
// The same with `out` as room only: returns how many bytes were written.
[[nodiscard]] std::size_t lz4_decompress_some(std::span<const std::uint8_t> wrapper, std::span<std::uint8_t> out);

// The most bytes the integer coding of `n` values of `width` bytes (4 or 8)
// can take: common value, 2-bit codes, and a full value each.
[[nodiscard]] constexpr std::size_t max_encoded_integers_size(std::size_t n, std::size_t width) {
  return n == 0 ? 0 : width + (2 * n + 7) / 8 + n * width;
}

// Decodes `n` integers of the integer coding (common value, 2-bit codes,
// variable part; each value is the running sum of deltas) from `encoded` into
// `out` (n elements). T is std::int32_t, std::uint32_t, std::int64_t or
// std::uint64_t. Throws FormatError when `encoded` is too short.
template <class T>
void decode_integers(std::span<const std::uint8_t> encoded, std::size_t n, T* out);

// Room for decompressed bytes, reused between calls. Its memory is left
// uninitialised, so the pages of a large buffer become resident only as
// decompressed data is written to them: a size a file merely claims costs
// nothing until the data proves it. `before_growing(bytes)`, when given, is
// called with the bytes the room grows by before it grows (a reader counts
// them against its limit; it may throw, leaving the room as it was). The old
// room is freed before the new one is taken.
class Scratch {
 public:
  Scratch() = default;
  explicit Scratch(std::function<void(std::size_t)> before_growing) : before_growing_(std::move(before_growing)) {}

  std::uint8_t* room(std::size_t n) {
    if (n > size_) {
      if (before_growing_) before_growing_(n - size_);
      data_.reset();
      size_ = 0;
      data_.reset(new std::uint8_t[n]);
      size_ = n;
    }
    return data_.get();
  }

 private:
  std::function<void(std::size_t)> before_growing_;
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// The integer coding of `n` values of `width` bytes from the LZ4-wrapped
// `block` (the bytes after an int block's u64 length), decompressed into
// `scratch`. Throws FormatError when `block` cannot hold `n` values (checked
// before any room is taken) or decompresses to fewer bytes than `n` values
// need, so the caller may allocate for `n` values afterwards.
[[nodiscard]] std::span<const std::uint8_t> inflate_integers(std::span<const std::uint8_t> block, std::size_t n,
                                                             std::size_t width, Scratch& scratch);

// inflate_integers and decode_integers in one: `n` values into `out`.
template <class T>
void decompress_integers(std::span<const std::uint8_t> block, std::size_t n, T* out, Scratch& scratch) {
  decode_integers<T>(inflate_integers(block, n, sizeof(T), scratch), n, out);
}

// The most bytes an LZ4 block of `compressed` bytes can decompress to (each
// input byte yields at most 255 output bytes, plus a little for the end).
[[nodiscard]] constexpr std::size_t max_lz4_output(std::size_t compressed) { return compressed * 255 + 64; }

// A binary16 value as a float (exact). One definition serves reader and
// writer: it lives with the writer's half encoding (encode.cpp).
[[nodiscard]] float half_to_float(std::uint16_t bits);

}  // namespace usd::crate
