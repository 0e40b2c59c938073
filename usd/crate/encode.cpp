#include "usd/crate/encode.h"

#include <lz4.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "usd/crate/decode.h"
#include "usd/crate/format.h"
#include "usd/errors.h"

namespace usd::crate {
namespace {

// Counts of the deltas, to find the most frequent one. Open addressing on
// the raw 64-bit values: a node-based map costs an allocation per distinct
// delta, which is most of the time spent on a large array of indexes.
class DeltaCounter {
 public:
  explicit DeltaCounter(std::size_t n) {
    std::size_t cap = 64;
    while (cap < n * 2 && cap < (std::size_t{1} << 26)) cap *= 2;
    keys_.assign(cap, 0);
    counts_.assign(cap, 0);
  }
  [[nodiscard]] std::size_t distinct() const { return used_; }
  void add(std::int64_t key) {
    if ((used_ + 1) * 2 > keys_.size()) grow();
    insert(key, 1);
  }
  // The most frequent key; the largest of the tied ones.
  [[nodiscard]] std::int64_t most_common() const {
    std::int64_t best = 0;
    std::uint64_t best_count = 0;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (counts_[i] == 0) continue;
      if (counts_[i] > best_count || (counts_[i] == best_count && keys_[i] > best)) {
        best = keys_[i];
        best_count = counts_[i];
      }
    }
    return best;
  }

 private:
  static std::size_t hash(std::int64_t k) {
    std::uint64_t h = static_cast<std::uint64_t>(k) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(h ^ (h >> 31));
  }
  void insert(std::int64_t key, std::uint64_t count) {
    const std::size_t mask = keys_.size() - 1;
    for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      if (counts_[i] == 0) {
        keys_[i] = key;
        counts_[i] = count;
        ++used_;
        return;
      }
      if (keys_[i] == key) {
        counts_[i] += count;
        return;
      }
    }
  }
  void grow() {
    std::vector<std::int64_t> keys = std::move(keys_);
    std::vector<std::uint64_t> counts = std::move(counts_);
    keys_.assign(keys.size() * 2, 0);
    counts_.assign(keys.size() * 2, 0);
    used_ = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (counts[i] != 0) insert(keys[i], counts[i]);
    }
  }
  std::vector<std::int64_t> keys_;
  std::vector<std::uint64_t> counts_;
  std::size_t used_ = 0;
};

// Lists with more distinct deltas than this find the most frequent one by
// sorting.
constexpr std::size_t kCountedDeltasMax = std::size_t{1} << 12;

// The most frequent of the n values `value(i)` (the largest on a tie), by a
// radix sort in 16-bit digits: linear, and one copy of the values beside them.
template <class S, class Value>
S most_common_sorted(std::size_t n, Value value) {
  using U = std::make_unsigned_t<S>;
  constexpr U kSign = U{1} << (8 * sizeof(U) - 1);
  // Flipping the sign bit orders the unsigned keys as the signed values.
  std::vector<U> keys(n);
  std::vector<U> other(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = static_cast<U>(value(i)) ^ kSign;
  std::vector<std::size_t> counts(std::size_t{1} << 16);
  for (unsigned shift = 0; shift < 8 * sizeof(U); shift += 16) {
    std::fill(counts.begin(), counts.end(), std::size_t{0});
    for (U k : keys) ++counts[(k >> shift) & 0xFFFFu];
    std::size_t total = 0;
    for (std::size_t& c : counts) {
      const std::size_t here = c;
      c = total;
      total += here;
    }
    for (U k : keys) other[counts[(k >> shift) & 0xFFFFu]++] = k;
    keys.swap(other);
  }
  U best_key = keys[0];
  std::size_t best = 0;
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && keys[j] == keys[i]) ++j;
    // Ascending: on a tie the later run is the larger value.
    if (j - i >= best) {
      best = j - i;
      best_key = keys[i];
    }
    i = j;
  }
  return static_cast<S>(best_key ^ kSign);
}

template <class T>
void encode_ints(std::string& out, std::span<const T> values) {
  using S = std::conditional_t<sizeof(T) == 4, std::int32_t, std::int64_t>;
  using Small = std::conditional_t<sizeof(T) == 4, std::int8_t, std::int16_t>;
  using Medium = std::conditional_t<sizeof(T) == 4, std::int16_t, std::int32_t>;
  using U = std::make_unsigned_t<S>;
  const std::size_t n = values.size();
  if (n == 0) return;
  // Deltas modulo 2^W, read as signed; made again in the second pass rather
  // than held (an array of millions would be one more buffer to fill).
  auto delta = [&](std::size_t i) {
    const U prev = i == 0 ? U{0} : static_cast<U>(values[i - 1]);
    return static_cast<S>(static_cast<U>(static_cast<U>(values[i]) - prev));
  };
  S common;
  {
    // Counted while the distinct deltas are few (the usual case); a list
    // with many (the field sets of a large layer) is sorted instead: one
    // copy of the list rather than a table several times its size.
    DeltaCounter counter(std::min<std::size_t>(n, 256));
    std::size_t i = 0;
    for (; i < n && counter.distinct() < kCountedDeltasMax; ++i) counter.add(delta(i));
    if (i == n) {
      common = static_cast<S>(counter.most_common());
    } else {
      common = most_common_sorted<S>(n, delta);
    }
  }
  const std::size_t code_bytes = (2 * n + 7) / 8;
  const std::size_t start = out.size();
  // Sized for the most the coding can take, written through a pointer, then
  // cut to what it took.
  out.resize(start + sizeof(S) + code_bytes + n * sizeof(S));
  char* const base = out.data() + start;
  std::memcpy(base, &common, sizeof(S));
  auto* const codes = reinterpret_cast<unsigned char*>(base + sizeof(S));
  std::memset(codes, 0, code_bytes);
  char* rest = base + sizeof(S) + code_bytes;
  for (std::size_t i = 0; i < n; ++i) {
    const S d = delta(i);
    unsigned code;
    if (d == common) {
      code = 0;
    } else if (d >= std::numeric_limits<Small>::min() && d <= std::numeric_limits<Small>::max()) {
      code = 1;
      const auto v = static_cast<Small>(d);
      std::memcpy(rest, &v, sizeof v);
      rest += sizeof v;
    } else if (d >= std::numeric_limits<Medium>::min() && d <= std::numeric_limits<Medium>::max()) {
      code = 2;
      const auto v = static_cast<Medium>(d);
      std::memcpy(rest, &v, sizeof v);
      rest += sizeof v;
    } else {
      code = 3;
      std::memcpy(rest, &d, sizeof d);
      rest += sizeof d;
    }
    codes[i / 4] = static_cast<unsigned char>(codes[i / 4] | (code << (2 * (i % 4))));
  }
  out.resize(static_cast<std::size_t>(rest - out.data()));
}

// Whole numbers in the int32 range, exactly (so NaN and inf never are).
template <class F>
bool as_int32(F v, std::int32_t& out) {
  const double d = static_cast<double>(v);
  if (!(d >= -2147483648.0 && d <= 2147483647.0)) return false;
  const auto i = static_cast<std::int32_t>(d);
  if (static_cast<double>(i) != d) return false;
  out = i;
  return true;
}

template <class S, class ToDouble>
bool compress_float_array(std::string& out, std::span<const S> values, ToDouble to_double) {
  const std::size_t n = values.size();
  {
    std::vector<std::int32_t> ints(n);
    bool whole = true;
    for (std::size_t i = 0; i < n && whole; ++i) whole = as_int32(to_double(values[i]), ints[i]);
    if (whole) {
      out += kFloatArrayAsInts;
      append_int_block(out, std::span<const std::int32_t>(ints));
      return true;
    }
  }
  // A lookup table of distinct values in order of first appearance (== on
  // the numbers: NaN never matches, so an array with NaN gives up soon).
  const std::size_t limit = std::min(n / 4, kMaxLookupTableSize);
  std::vector<S> table;
  std::vector<std::uint32_t> indexes(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = to_double(values[i]);
    std::size_t at = 0;
    while (at < table.size() && to_double(table[at]) != v) ++at;
    if (at == table.size()) {
      if (table.size() == limit) return false;
      table.push_back(values[i]);
    }
    indexes[i] = static_cast<std::uint32_t>(at);
  }
  out += kFloatArrayLookupTable;
  put(out, static_cast<std::uint32_t>(table.size()));
  out.append(reinterpret_cast<const char*>(table.data()), table.size() * sizeof(S));
  append_int_block(out, std::span<const std::uint32_t>(indexes));
  return true;
}

}  // namespace

void append_lz4(std::string& out, std::string_view in) {
  if (in.size() <= kMaxLz4InputSize) {
    const int bound = LZ4_compressBound(static_cast<int>(in.size()));
    const std::size_t at = out.size();
    out.resize(at + 1 + static_cast<std::size_t>(bound));
    out[at] = 0;
    const int n = LZ4_compress_default(in.data(), out.data() + at + 1, static_cast<int>(in.size()), bound);
    if (n <= 0 && !in.empty()) throw UsdError("crate: LZ4 compression failed");
    out.resize(at + 1 + static_cast<std::size_t>(std::max(n, 0)));
    if (in.empty() && n <= 0) out += '\0';
    return;
  }
  const std::size_t chunks = (in.size() + kMaxLz4InputSize - 1) / kMaxLz4InputSize;
  if (chunks > kMaxLz4Chunks) throw UsdError("crate: value too large to compress");
  out += static_cast<char>(chunks);
  for (std::size_t c = 0; c < chunks; ++c) {
    const std::string_view piece = in.substr(c * kMaxLz4InputSize, kMaxLz4InputSize);
    const int bound = LZ4_compressBound(static_cast<int>(piece.size()));
    const std::size_t at = out.size();
    out.resize(at + 4 + static_cast<std::size_t>(bound));
    const int n = LZ4_compress_default(piece.data(), out.data() + at + 4, static_cast<int>(piece.size()), bound);
    if (n <= 0) throw UsdError("crate: LZ4 compression failed");
    const std::int32_t len = n;
    std::memcpy(out.data() + at, &len, 4);
    out.resize(at + 4 + static_cast<std::size_t>(n));
  }
}

void append_sized_lz4(std::string& out, std::string_view in) {
  const std::size_t at = out.size();
  put(out, std::uint64_t{0});
  append_lz4(out, in);
  const std::uint64_t len = out.size() - at - 8;
  std::memcpy(out.data() + at, &len, 8);
}

template <class T>
void append_int_encoding(std::string& out, std::span<const T> values) {
  encode_ints(out, values);
}

template <class T>
void append_int_block(std::string& out, std::span<const T> values, std::string* scratch) {
  // The coded integers before LZ4 go to the caller's scratch buffer when it
  // gives one: a writer with many big arrays fills fresh memory only once.
  std::string own;
  std::string& encoded = scratch != nullptr ? *scratch : own;
  encoded.clear();
  encoded.reserve(sizeof(T) + (2 * values.size() + 7) / 8 + values.size() * sizeof(T));
  encode_ints(encoded, values);
  append_sized_lz4(out, encoded);
}

template void append_int_encoding<std::int32_t>(std::string&, std::span<const std::int32_t>);
template void append_int_encoding<std::uint32_t>(std::string&, std::span<const std::uint32_t>);
template void append_int_encoding<std::int64_t>(std::string&, std::span<const std::int64_t>);
template void append_int_encoding<std::uint64_t>(std::string&, std::span<const std::uint64_t>);
template void append_int_block<std::int32_t>(std::string&, std::span<const std::int32_t>, std::string*);
template void append_int_block<std::uint32_t>(std::string&, std::span<const std::uint32_t>, std::string*);
template void append_int_block<std::int64_t>(std::string&, std::span<const std::int64_t>, std::string*);
template void append_int_block<std::uint64_t>(std::string&, std::span<const std::uint64_t>, std::string*);

bool append_compressed_halves(std::string& out, std::span<const std::uint16_t> bits) {
  return compress_float_array(out, bits, [](std::uint16_t b) { return static_cast<double>(half_to_float(b)); });
}
bool append_compressed_floats(std::string& out, std::span<const float> values) {
  return compress_float_array(out, values, [](float f) { return static_cast<double>(f); });
}
bool append_compressed_doubles(std::string& out, std::span<const double> values) {
  return compress_float_array(out, values, [](double d) { return d; });
}

std::uint16_t half_bits(float value) {
  const auto f = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (f >> 16) & 0x8000u;
  const std::uint32_t exp = (f >> 23) & 0xFFu;
  std::uint32_t mant = f & 0x7FFFFFu;
  if (exp == 0xFF) return static_cast<std::uint16_t>(sign | 0x7C00u | (mant != 0 ? 0x200u | (mant >> 13) : 0u));
  const int e = static_cast<int>(exp) - 127 + 15;
  if (e >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);
  if (e <= 0) {
    if (e < -10) return static_cast<std::uint16_t>(sign);
    mant |= 0x800000u;
    const int shift = 14 - e;
    std::uint32_t h = mant >> shift;
    const std::uint32_t rest = mant & ((1u << shift) - 1);
    const std::uint32_t half = 1u << (shift - 1);
    if (rest > half || (rest == half && (h & 1u))) ++h;
    return static_cast<std::uint16_t>(sign | h);
  }
  std::uint32_t h = (static_cast<std::uint32_t>(e) << 10) | (mant >> 13);
  const std::uint32_t rest = mant & 0x1FFFu;
  if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;  // may carry into the exponent: still right
  return static_cast<std::uint16_t>(sign | h);
}

float half_to_float(std::uint16_t bits) {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
  const std::uint32_t exp = (bits >> 10) & 0x1Fu;
  const std::uint32_t mant = bits & 0x3FFu;
  if (exp == 0) {
    const float v = std::ldexp(static_cast<float>(mant), -24);
    return sign != 0 ? -v : v;
  }
  if (exp == 31) return std::bit_cast<float>(sign | 0x7F800000u | (mant << 13));
  return std::bit_cast<float>(sign | ((exp - 15 + 127) << 23) | (mant << 13));
}

}  // namespace usd::crate
