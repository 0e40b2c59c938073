/*
 * Decodes the crate format's two packed forms: a chunked LZ4 wrapper and a delta-coded integer
 * list. `lz4_decompress_some` reads the wrapper's count byte. A count of zero means one raw block
 * follows; otherwise it reads that many length-prefixed chunks, each decompressed into whatever
 * output room is left. `lz4_decompress` adds an exact-length check on top. `inflate_integers`
 * first bounds the claimed count by what the block could expand to, then decompresses into a
 * reused Scratch buffer. `decode_integers` then reads that buffer: a common delta, the 2-bit
 * codes, then the variable bytes, keeping a running sum.
 */
#include "usd/crate/decode.h"

#include <lz4.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <type_traits>

#include "usd/crate/format.h"

namespace usd::crate {

namespace {

// One raw LZ4 block into `out`; returns the bytes written.
std::size_t decompress_block(std::span<const std::uint8_t> block, std::span<std::uint8_t> out) {
  // LZ4's API takes int lengths, so the output room is clamped to INT_MAX rather than rejected.
  if (block.size() > static_cast<std::size_t>(INT_MAX)) throw FormatError("LZ4 block too large");
  const int room = static_cast<int>(std::min<std::size_t>(out.size(), INT_MAX));
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(out.data()),
                                    static_cast<int>(block.size()), room);
  // LZ4_decompress_safe returns a negative value for malformed input or for output that would
  // overrun `room`.
  if (n < 0) throw FormatError("corrupt LZ4 data (error " + std::to_string(n) + ")");
  return static_cast<std::size_t>(n);
}

// Reads through memcpy, so unaligned offsets are fine; values come out in host byte order.
template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

std::size_t lz4_decompress_some(std::span<const std::uint8_t> wrapper, std::span<std::uint8_t> out) {
  if (wrapper.empty()) throw FormatError("empty LZ4 data");
  const std::size_t chunks = wrapper[0];
  if (chunks == 0) return decompress_block(wrapper.subspan(1), out);
  if (chunks > kMaxLz4Chunks) throw FormatError("LZ4 data with " + std::to_string(chunks) + " chunks");
  std::size_t pos = 1;
  std::size_t written = 0;
  for (std::size_t c = 0; c < chunks; ++c) {
    // Written as a subtraction from the size so that `pos + 4` can never overflow.
    if (wrapper.size() - pos < 4) throw FormatError("LZ4 chunk header past the end of its data");
    const std::int32_t len = load<std::int32_t>(wrapper.data() + pos);
    pos += 4;
    if (len < 0 || static_cast<std::size_t>(len) > wrapper.size() - pos) {
      throw FormatError("LZ4 chunk length past the end of its data");
    }
    // Each chunk may write at most kMaxLz4InputSize bytes, or less when the output has less room
    // left.
    const std::size_t room = std::min(out.size() - written, kMaxLz4InputSize);
    written += decompress_block(wrapper.subspan(pos, static_cast<std::size_t>(len)), out.subspan(written, room));
    pos += static_cast<std::size_t>(len);
  }
  return written;
}

void lz4_decompress(std::span<const std::uint8_t> wrapper, std::span<std::uint8_t> out) {
  const std::size_t n = lz4_decompress_some(wrapper, out);
  if (n != out.size()) {
    throw FormatError("LZ4 data decompressed to " + std::to_string(n) + " bytes, expected " +
                      std::to_string(out.size()));
  }
}

template <class T>
void decode_integers(std::span<const std::uint8_t> encoded, std::size_t n, T* out) {
  if (n == 0) return;
  using S = std::make_signed_t<T>;
  using U = std::make_unsigned_t<T>;
  // The small and medium types of codes 1 and 2 for this width.
  using Small = std::conditional_t<sizeof(T) == 4, std::int8_t, std::int16_t>;
  using Medium = std::conditional_t<sizeof(T) == 4, std::int16_t, std::int32_t>;
  // Two bits per value, four values per byte: n = 5 gives (10 + 7) / 8 = 2 code bytes.
  const std::size_t code_bytes = (2 * n + 7) / 8;
  if (encoded.size() < sizeof(T) + code_bytes) throw FormatError("integer data too short");
  const std::uint8_t* p = encoded.data();
  // Deltas are summed as unsigned, so wraparound is defined behaviour.
  const U common = static_cast<U>(load<S>(p));
  const std::uint8_t* codes = p + sizeof(T);
  const std::uint8_t* var = codes + code_bytes;
  const std::uint8_t* const end = encoded.data() + encoded.size();
  U prev = 0;
  // Each element reads at most sizeof(T) variable bytes: while that many are
  // left no check is needed per element.
  std::size_t i = 0;
  auto step = [&](unsigned code) {
    U delta;
    switch (code) {
      case 0: delta = common; break;
      // Narrow deltas are sign-extended before being made unsigned: prev 5 plus a Small delta of
      // -3 gives 2.
      case 1: delta = static_cast<U>(static_cast<S>(load<Small>(var))); var += sizeof(Small); break;
      case 2: delta = static_cast<U>(static_cast<S>(load<Medium>(var))); var += sizeof(Medium); break;
      default: delta = static_cast<U>(load<S>(var)); var += sizeof(S); break;
    }
    prev = static_cast<U>(prev + delta);
    out[i] = static_cast<T>(prev);
  };
  for (; i < n; ++i) {
    // Value i's code sits at bits 2*(i%4) of byte i/4: for i = 6 that is byte 1, bits 4 and 5.
    const unsigned code = (codes[i / 4] >> (2 * (i % 4))) & 3u;
    // The per-code length check runs only near the end of the data.
    if (static_cast<std::size_t>(end - var) < sizeof(T)) {
      const std::size_t need = code == 0 ? 0 : code == 1 ? sizeof(Small) : code == 2 ? sizeof(Medium) : sizeof(S);
      if (static_cast<std::size_t>(end - var) < need) throw FormatError("integer data too short");
    }
    step(code);
  }
}

std::span<const std::uint8_t> inflate_integers(std::span<const std::uint8_t> block, std::size_t n, std::size_t width,
                                               Scratch& scratch) {
  if (n == 0) return {};
  // The encoded form takes at least its common value and codes; LZ4 cannot
  // make more than max_lz4_output of the block, so a larger claim is false.
  const std::size_t least = width + (2 * n + 7) / 8;
  // The bound on n keeps the size arithmetic from overflowing; `least` must fit within what LZ4
  // could produce from the block.
  if (n > (SIZE_MAX - 16) / 16 || least > max_lz4_output(block.size())) {
    throw FormatError("integer list of " + std::to_string(n) + " values in " + std::to_string(block.size()) +
                      " bytes");
  }
  // The room taken is the smaller of what n values can encode to and what the block can expand to.
  const std::size_t room = std::min(max_encoded_integers_size(n, width), max_lz4_output(block.size()));
  std::uint8_t* out = scratch.room(room);
  const std::size_t size = lz4_decompress_some(block, std::span(out, room));
  // Checked here so the caller can size its output for n values once this returns.
  if (size < least) throw FormatError("integer data too short");
  return {out, size};
}

// Explicit instantiations for the four integer types the header allows.
template void decode_integers<std::int32_t>(std::span<const std::uint8_t>, std::size_t, std::int32_t*);
template void decode_integers<std::uint32_t>(std::span<const std::uint8_t>, std::size_t, std::uint32_t*);
template void decode_integers<std::int64_t>(std::span<const std::uint8_t>, std::size_t, std::int64_t*);
template void decode_integers<std::uint64_t>(std::span<const std::uint8_t>, std::size_t, std::uint64_t*);

}  // namespace usd::crate
