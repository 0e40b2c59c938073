// The crate writer's values: scalars (inlined where OpenUSD inlines them),
// arrays (compressed from 16 elements), dictionaries, list ops, payloads,
// time samples, and values kept as their text, stored as OpenUSD stores the
// value the text holds.
#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "usd/crate/encode.h"
#include "usd/crate/format.h"
#include "usd/crate/writer_internal.h"
#include "usd/detail/usda_value_reader.h"
#include "usd/errors.h"
#include "usd/type_name.h"
#include "usd/usda_lexer.h"

namespace usd::crate::detail {
namespace {

// Metadata OpenUSD registers with a value type that the text parser keeps
// as written (its value text): the old value clip fields, the old frame
// range and a few strings and integers. The text is read as that type, so
// the file holds what OpenUSD would store.
struct RegisteredField {
  // The metadata key, compared exactly (case included) with the name given to registered_type.
  std::string_view key;
  // A type name that find_type_name must know, since metadata_text dereferences its result without
  // a check.
  std::string_view type;
};
// The keys are all distinct, so the linear scan in registered_type finds at most one row for a
// key.
constexpr RegisteredField kRegisteredFields[] = {
    {"clipActive", "double2[]"},
    {"clipTimes", "double2[]"},
    {"clipAssetPaths", "asset[]"},
    {"clipManifestAssetPath", "asset"},
    {"clipPrimPath", "string"},
    {"clipTemplateAssetPath", "string"},
    {"clipTemplateStartTime", "double"},
    {"clipTemplateEndTime", "double"},
    {"clipTemplateStride", "double"},
    {"clipTemplateActiveOffset", "double"},
    {"startFrame", "double"},
    {"endFrame", "double"},
    {"framePrecision", "int"},
    {"symmetricPeer", "string"},
    {"prefix", "string"},
    {"suffix", "string"},
    {"unauthoredValuesIndex", "int"},
};

// An empty view means the key is not listed; metadata_text tests for that with empty() and then
// goes straight to the untyped reading.
std::string_view registered_type(std::string_view key) {
  for (const RegisteredField& f : kRegisteredFields) {
    if (f.key == key) return f.type;
  }
  return {};
}

// The type a type name denotes, with OpenUSD's old spellings in lower case
// too ("vec3f[]" is "Vec3f[]", a float3[]).
std::optional<TypeInfo> type_of_name(std::string_view name) {
  // The exact spelling is tried first, so a name that is already known is never altered.
  if (std::optional<TypeInfo> t = find_type_name(name)) return t;
  // Only a name that begins with a lower-case letter gets a second try; an empty name, or one that
  // starts with anything else, is unknown.
  if (name.empty() || std::islower(static_cast<unsigned char>(name[0])) == 0) return std::nullopt;
  // Only the first character is raised: "vec3f[]" becomes "Vec3f[]", and the rest stays as
  // written.
  std::string upper(name);
  upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
  return find_type_name(upper);
}

// `text` read as a value of `type` by the text parser's value reader;
// nullopt when it is not one (or not only one).
std::optional<Value> read_value_text(std::string_view text, const TypeInfo& type) {
  // Any UsdError from the lexer or the reader becomes nullopt, so callers can fall back or report
  // the failure in their own words.
  try {
    UsdaLexer lex(text, "value");
    usd::detail::ValueReader reader(lex);
    Value v = reader.read_typed(type, true);
    // Anything left after the value rejects the whole text; for example "1 2" read as an int fails
    // here.
    if (lex.next().kind != UsdaTokenKind::end) return std::nullopt;
    return v;
  } catch (const UsdError&) {
    return std::nullopt;
  }
}

// Compile-time tests that let put_element and scalar tell std::array vectors, quaternions and
// matrices apart from plain numbers.
template <class T>
constexpr bool kIsVec = false;
template <class T, std::size_t N>
constexpr bool kIsVec<std::array<T, N>> = true;
template <class T>
constexpr bool kIsQuat = false;
template <class T>
constexpr bool kIsQuat<Quat<T>> = true;
template <class T>
constexpr bool kIsMatrix = false;
template <std::size_t N>
constexpr bool kIsMatrix<Matrix<N>> = true;

// The crate type of a scalar kind (arrays use the element's).
template <class T>
constexpr ValueType type_of() {
  // Any kind not listed gives kInvalid. value() relies on that to decide which held kinds go
  // through scalar().
  if constexpr (std::is_same_v<T, bool>) return ValueType::kBool;
  else if constexpr (std::is_same_v<T, std::uint8_t>) return ValueType::kUChar;
  else if constexpr (std::is_same_v<T, std::int32_t>) return ValueType::kInt;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return ValueType::kUInt;
  else if constexpr (std::is_same_v<T, std::int64_t>) return ValueType::kInt64;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return ValueType::kUInt64;
  else if constexpr (std::is_same_v<T, Half>) return ValueType::kHalf;
  else if constexpr (std::is_same_v<T, float>) return ValueType::kFloat;
  else if constexpr (std::is_same_v<T, double>) return ValueType::kDouble;
  else if constexpr (std::is_same_v<T, TimeCode>) return ValueType::kTimeCode;
  else if constexpr (std::is_same_v<T, std::string>) return ValueType::kString;
  else if constexpr (std::is_same_v<T, Token>) return ValueType::kToken;
  else if constexpr (std::is_same_v<T, AssetPath>) return ValueType::kAssetPath;
  else if constexpr (std::is_same_v<T, Vec2i>) return ValueType::kVec2i;
  else if constexpr (std::is_same_v<T, Vec3i>) return ValueType::kVec3i;
  else if constexpr (std::is_same_v<T, Vec4i>) return ValueType::kVec4i;
  else if constexpr (std::is_same_v<T, Vec2h>) return ValueType::kVec2h;
  else if constexpr (std::is_same_v<T, Vec3h>) return ValueType::kVec3h;
  else if constexpr (std::is_same_v<T, Vec4h>) return ValueType::kVec4h;
  else if constexpr (std::is_same_v<T, Vec2f>) return ValueType::kVec2f;
  else if constexpr (std::is_same_v<T, Vec3f>) return ValueType::kVec3f;
  else if constexpr (std::is_same_v<T, Vec4f>) return ValueType::kVec4f;
  else if constexpr (std::is_same_v<T, Vec2d>) return ValueType::kVec2d;
  else if constexpr (std::is_same_v<T, Vec3d>) return ValueType::kVec3d;
  else if constexpr (std::is_same_v<T, Vec4d>) return ValueType::kVec4d;
  else if constexpr (std::is_same_v<T, Quath>) return ValueType::kQuath;
  else if constexpr (std::is_same_v<T, Quatf>) return ValueType::kQuatf;
  else if constexpr (std::is_same_v<T, Quatd>) return ValueType::kQuatd;
  else if constexpr (std::is_same_v<T, Matrix2d>) return ValueType::kMatrix2d;
  else if constexpr (std::is_same_v<T, Matrix3d>) return ValueType::kMatrix3d;
  else if constexpr (std::is_same_v<T, Matrix4d>) return ValueType::kMatrix4d;
  else return ValueType::kInvalid;
}

// A number exactly an int8 (so -0.0 counts as 0, as OpenUSD's == test does).
template <class C>
bool small_int(C c, std::int8_t& out) {
  // Half is widened through its value member; every other numeric kind is cast, so all tests below
  // run on a double.
  double d;
  if constexpr (std::is_same_v<C, Half>) d = c.value;
  else d = static_cast<double>(c);
  // The negated range test also rejects NaN, because every comparison with NaN is false. 2.5 fails
  // the trunc test, -128.0 passes, and 128.0 fails the range.
  if (!(d >= -128 && d <= 127) || d != std::trunc(d)) return false;
  // -0.0 casts to 0, so it is inlined just like 0.
  out = static_cast<std::int8_t>(d);
  return true;
}

// The raw element bytes of a fixed-size kind, as the file stores them.
template <class T>
void put_element(std::string& out, const T& v) {
  // A half is stored as its 16-bit pattern from half_bits, not as its value.
  if constexpr (std::is_same_v<T, Half>) {
    put(out, half_bits(v.value));
  } else if constexpr (std::is_same_v<T, TimeCode>) {
    put(out, v.value);
  } else if constexpr (std::is_same_v<T, bool>) {
    // A bool takes one byte, holding 1 or 0.
    put(out, static_cast<std::uint8_t>(v ? 1 : 0));
  } else if constexpr (kIsVec<T>) {
    // Vectors recurse per component, so a Vec3h writes three 16-bit halves.
    for (const auto& c : v) put_element(out, c);
  } else if constexpr (kIsQuat<T>) {
    // Text order is (real, i, j, k); the file holds i, j, k, then real.
    put_element(out, v.v[1]);
    put_element(out, v.v[2]);
    put_element(out, v.v[3]);
    put_element(out, v.v[0]);
  } else if constexpr (kIsMatrix<T>) {
    // Matrix entries are written as doubles in the order of m, which scalar() indexes as r * n +
    // c.
    for (double d : v.m) put(out, d);
  } else {
    // The remaining kinds (integers, floats, doubles, bytes) are written through put as they are
    // held.
    put(out, v);
  }
}

}  // namespace

// ---- scalars ----
template <class T>
ValueRep Writer::scalar(const T& v) {
  // Each branch either returns an inline rep or falls through to the out-of-line storage after the
  // chain.
  constexpr ValueType type = type_of<T>();
  if constexpr (std::is_same_v<T, bool>) {
    return inline_rep(type, v ? 1 : 0);
  } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint32_t>) {
    return inline_rep(type, v);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    // An int32 is inlined as its two's-complement bits, so -1 becomes 0xFFFFFFFF.
    return inline_rep(type, static_cast<std::uint32_t>(v));
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    // An int64 is inlined only when it fits an int32. It is narrowed first, so -5 is stored as
    // 0xFFFFFFFB; wider values fall through to the 8-byte table below.
    if (v >= INT32_MIN && v <= INT32_MAX) return inline_rep(type, static_cast<std::uint32_t>(static_cast<std::int32_t>(v)));
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    // A uint64 up to UINT32_MAX is inlined; larger ones fall through.
    if (v <= UINT32_MAX) return inline_rep(type, v);
  } else if constexpr (std::is_same_v<T, Half>) {
    return inline_rep(type, half_bits(v.value));
  } else if constexpr (std::is_same_v<T, float>) {
    return inline_rep(type, std::bit_cast<std::uint32_t>(v));
  } else if constexpr (std::is_same_v<T, double>) {
    const float f = std::isfinite(v) && std::fabs(v) <= FLT_MAX ? static_cast<float>(v) : static_cast<float>(v);
    // A double is inlined as a float only when it is infinite or the float holds it exactly: 0.5
    // is inlined, 0.1 is not. NaN and magnitudes above FLT_MAX fall through to the 8-byte table.
    if (std::isinf(v) || (std::isfinite(v) && std::fabs(v) <= FLT_MAX && static_cast<double>(f) == v)) {
      return inline_rep(type, std::bit_cast<std::uint32_t>(f));
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    return inline_rep(type, string_index(v));
  } else if constexpr (std::is_same_v<T, Token>) {
    return inline_rep(type, token(v.text));
  } else if constexpr (std::is_same_v<T, AssetPath>) {
    return inline_rep(type, token(v.path));
  } else if constexpr (std::is_same_v<T, Vec2h>) {
    // Both halves fit in the payload: x in the low 16 bits, y in the 16 above it.
    return inline_rep(type, half_bits(v[0].value) | (std::uint64_t{half_bits(v[1].value)} << 16));
  } else if constexpr (kIsVec<T>) {
    // Other vectors are inlined only when every component is a whole number in int8 range. Each
    // component takes one byte, starting from the low end, so (1, -1, 0) gives 0xFF01.
    std::uint64_t payload = 0;
    bool small = true;
    // The loop stops at the first component that fails; small is then false and the payload is not
    // used.
    for (std::size_t i = 0; i < v.size() && small; ++i) {
      std::int8_t c;
      small = small_int(v[i], c);
      payload |= std::uint64_t{static_cast<std::uint8_t>(c)} << (8 * i);
    }
    if (small) return inline_rep(type, payload);
  } else if constexpr (kIsMatrix<T>) {
    // The side length comes from the entry count: 4 entries give 2, 9 give 3, and any other count
    // gives 4.
    constexpr std::size_t n = T{}.m.size() == 4 ? 2 : T{}.m.size() == 9 ? 3 : 4;
    std::uint64_t payload = 0;
    // A matrix is inlined only when it is diagonal and each diagonal entry is a whole number in
    // int8 range. The identity Matrix4d gives the payload 0x01010101.
    bool diagonal = true;
    for (std::size_t r = 0; r < n && diagonal; ++r) {
      for (std::size_t c = 0; c < n && diagonal; ++c) {
        const double d = v.m[r * n + c];
        if (r != c) {
          diagonal = d == 0;
        } else {
          std::int8_t s = 0;
          diagonal = small_int(d, s);
          // Diagonal entry r goes in byte r of the payload.
          payload |= std::uint64_t{static_cast<std::uint8_t>(s)} << (8 * r);
        }
      }
    }
    if (diagonal) return inline_rep(type, payload);
  }
  // Writing a TimeCode raises the file version to at least 0.9.0, whatever path it takes below.
  if constexpr (std::is_same_v<T, TimeCode>) version_ = std::max(version_, kVersion0_9_0);
  // Any 8-byte trivially copyable kind that was not inlined is kept by its type and bit pattern in
  // scalars_. The lambda, when scalars_ calls it, appends the 8 bytes and returns the offset where
  // they start.
  if constexpr (sizeof(T) == 8 && std::is_trivially_copyable_v<T>) {
    // Numbers of long series (doubles that are not floats) are many: they
    // are found again through a table of their bits, not the general one.
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return scalars_.find_or_add(static_cast<std::uint8_t>(type), bits, [&] {
      const std::size_t at = out_.size();
      put(out_, bits);
      return at;
    });
  }
  // Everything else is written as its element bytes in a blob begun unaligned, and the rep is
  // built from that start.
  const std::size_t start = begin_blob(false);
  put_element(out_, v);
  return keep_unique(start, ValueRep::make(type, false, false, 0));
}

// ---- arrays ----
template <class T>
ValueRep Writer::array(const std::vector<T>& v, ValueType type) {
  // An empty array writes nothing: the rep has the array flag set and a payload of 0.
  if (v.empty()) return ValueRep::make(type, false, true, 0);
  constexpr bool is_int = std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t> ||
                          std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>;
  constexpr bool is_float = std::is_same_v<T, Half> || std::is_same_v<T, float> || std::is_same_v<T, double>;
  // A TimeCode array raises the version even when it is empty.
  if constexpr (std::is_same_v<T, TimeCode>) version_ = std::max(version_, kVersion0_9_0);
  // From kMinCompressedArraySize elements up, numeric arrays are compressed. Non-numeric kinds of
  // that length still reach plain_array, by way of compressed_array.
  if (v.size() >= kMinCompressedArraySize) {
    if constexpr (is_int || is_float) {
      // Small arrays that repeat (every mesh's indexes of one shape) are
      // found again by their elements before they are compressed: each
      // compression costs a fresh LZ4 state.
      if (v.size() * sizeof(T) <= kArrayMemoMaxBytes) {
        // Elements are compared as raw bytes, so arrays that differ only in 0.0 versus -0.0 are
        // kept as two separate arrays.
        const std::string_view elements(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
        // The type seeds the hash and is also part of the equality test. An int array and a float
        // array with identical bytes therefore never share a rep.
        const std::uint32_t found = array_memo_table_.find_or_add(
            hash_bytes(elements.data(), elements.size(), static_cast<std::uint64_t>(type)),
            [&](std::uint32_t i) {
              const ArrayMemo& m = array_memo_[i];
              return m.type == type && m.size == elements.size() &&
                     std::memcmp(array_memo_bytes_.data() + m.offset, elements.data(), elements.size()) == 0;
            },
            [&] {
              // On a miss the array is compressed once, and its rep, byte offset and size are
              // recorded. The new memo slot's index is what the table stores.
              const ValueRep rep = compressed_array(v, type);
              array_memo_.push_back(ArrayMemo{type, array_memo_bytes_.size(), elements.size(), rep.data});
              array_memo_bytes_.append(elements);
              return static_cast<std::uint32_t>(array_memo_.size() - 1);
            },
            [&](std::uint32_t i) {
              const ArrayMemo& m = array_memo_[i];
              return hash_bytes(array_memo_bytes_.data() + m.offset, m.size, static_cast<std::uint64_t>(m.type));
            });
        // A hit returns the earlier rep, so both values point at one stored copy.
        return ValueRep{array_memo_[found].rep};
      }
    }
    return compressed_array(v, type);
  }
  return plain_array(v, type);
}
template <class T>
ValueRep Writer::array(const std::vector<T>& v) {
  // The element kind decides the crate type; for example, std::vector<float> is written as kFloat
  // with the array flag.
  return array(v, type_of<T>());
}
template <class T>
ValueRep Writer::compressed_array(const std::vector<T>& v, ValueType type) {
  constexpr bool is_int = std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t> ||
                          std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>;
  constexpr bool is_float = std::is_same_v<T, Half> || std::is_same_v<T, float> || std::is_same_v<T, double>;
  {
    // Integer layout: the element count as a uint64, then the block from append_int_block, which
    // uses scratch_ as working space. The rep carries the compressed bit on top of the array flag.
    if constexpr (is_int) {
      const std::size_t start = begin_blob(false);
      put(out_, static_cast<std::uint64_t>(v.size()));
      append_int_block(out_, std::span<const T>(v), &scratch_);
      return keep_unique(start, ValueRep{ValueRep::make(type, false, true, 0).data | ValueRep::kIsCompressedBit});
    } else if constexpr (is_float) {
      const std::size_t start = begin_blob(false);
      put(out_, static_cast<std::uint64_t>(v.size()));
      bool done;
      if constexpr (std::is_same_v<T, Half>) {
        // Halves are handed to the encoder as their 16-bit patterns.
        std::vector<std::uint16_t> bits(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) bits[i] = half_bits(v[i].value);
        // The float encoders may decline by returning false. The partly written blob is then cut
        // back to blob_begin_, and the array is written plain instead.
        done = append_compressed_halves(out_, bits);
      } else if constexpr (std::is_same_v<T, float>) {
        done = append_compressed_floats(out_, v);
      } else {
        done = append_compressed_doubles(out_, v);
      }
      if (done) {
        return keep_unique(start, ValueRep{ValueRep::make(type, false, true, 0).data | ValueRep::kIsCompressedBit});
      }
      out_.resize(blob_begin_);
    }
  }
  // Non-numeric kinds, and float arrays that could not be compressed, end here.
  return plain_array(v, type);
}

template <class T>
ValueRep Writer::plain_array(const std::vector<T>& v, ValueType type) {
  constexpr bool is_int = std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t> ||
                          std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>;
  // Integer arrays are stored unaligned, every other kind at a multiple of 8.
  const std::size_t start = begin_blob(!is_int);
  // The element count comes first, for every kind.
  put(out_, static_cast<std::uint64_t>(v.size()));
  if constexpr (std::is_same_v<T, std::string>) {
    // Strings are stored as string indices and tokens as token indices. Asset paths use
    // string_index of the path here, while a scalar AssetPath is inlined as token(path).
    for (const std::string& s : v) put(out_, string_index(s));
  } else if constexpr (std::is_same_v<T, Token>) {
    for (const Token& s : v) put(out_, token(s.text));
  } else if constexpr (std::is_same_v<T, AssetPath>) {
    for (const AssetPath& s : v) put(out_, string_index(s.path));
  } else if constexpr (std::is_same_v<T, bool>) {
    // Bool arrays take one byte per element, holding 1 or 0.
    for (bool b : v) put(out_, static_cast<std::uint8_t>(b ? 1 : 0));
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double> || is_int ||
                       std::is_same_v<T, std::uint8_t> || std::is_same_v<T, Vec3f> ||
                       std::is_same_v<T, Vec2f> || std::is_same_v<T, Vec4f> || std::is_same_v<T, Vec2d> ||
                       std::is_same_v<T, Vec3d> || std::is_same_v<T, Vec4d> || std::is_same_v<T, Vec2i> ||
                       std::is_same_v<T, Vec3i> || std::is_same_v<T, Vec4i> || kIsMatrix<T>) {
    // Held exactly as the file stores them: one copy.
    put_span(out_, std::span<const T>(v));
  } else {
    // The remaining kinds, such as halves, half vectors and quaternions, are written element by
    // element through put_element, which also reorders quaternions to i, j, k, real.
    out_.reserve(out_.size() + v.size() * sizeof(T));
    for (const T& x : v) put_element(out_, x);
  }
  return keep_unique(start, ValueRep::make(type, false, true, 0));
}

// ---- vectors, list ops, composites ----
ValueRep Writer::token_vector(const std::vector<std::string>& names) {
  // A count, then one token index per name. The array flag is not set; the type alone marks it as
  // a vector.
  const std::size_t start = begin_blob(false);
  put(out_, static_cast<std::uint64_t>(names.size()));
  for (const std::string& n : names) put(out_, token(n));
  return keep_unique(start, ValueRep::make(ValueType::kTokenVector, false, false, 0));
}

ValueRep Writer::double_vector(std::span<const double> v) {
  // A count, then the doubles exactly as held in memory.
  const std::size_t start = begin_blob(false);
  put(out_, static_cast<std::uint64_t>(v.size()));
  put_span(out_, v);
  return keep_unique(start, ValueRep::make(ValueType::kDoubleVector, false, false, 0));
}

void Writer::nested(const Value& v) {
  // An int64 placeholder comes first, then the value's data. The placeholder is then patched with
  // the distance from itself to the rep that follows: if the value writes 24 bytes, d is 8 + 24 =
  // 32.
  const std::size_t p = out_.size();
  put(out_, std::int64_t{0});
  // No type text is passed, so RawText held inside a dictionary is read through
  // untyped_text_value.
  const ValueRep rep = value(v, {});
  const auto d = static_cast<std::int64_t>(out_.size() - p);
  std::memcpy(out_.data() + p, &d, 8);
  put(out_, rep.data);
}

void Writer::dictionary_body(const Dictionary& dict) {
  std::vector<const DictEntry*> entries;
  for (const DictEntry& e : dict.entries) entries.push_back(&e);
  // Entries are sorted by key through pointers, so the dictionary itself is left unchanged.
  // std::sort is not stable, so entries that share a key may come out in either order.
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->key < b->key; });
  // Keys and values are interned before the body starts, so nothing lands
  // inside it but the nested records' own data.
  put(out_, static_cast<std::uint64_t>(entries.size()));
  // An empty dictionary is just a zero count, and it skips the depth check.
  if (entries.empty()) return;
  // More than kMaxValueDepth levels of nesting are refused through cannot_write.
  if (value_depth_ >= kMaxValueDepth) {
    cannot_write("values nested more than " + std::to_string(kMaxValueDepth) + " deep");
  }
  ++value_depth_;
  for (const DictEntry* e : entries) {
    // Each entry is its key's string index, followed by its nested record.
    put(out_, string_index(e->key));
    nested(e->value);
  }
  --value_depth_;
}

ValueRep Writer::dictionary(const Dictionary& dict) {
  // An empty dictionary is inlined with a payload of 0 and writes no bytes.
  if (dict.empty()) return inline_rep(ValueType::kDictionary, 0);
  // Nested values are written inside the body; it is never shared.
  const std::size_t start = out_.size();
  dictionary_body(dict);
  // The payload is the offset where the count starts, ORed into the rep, so keep_unique is not
  // used.
  return ValueRep{ValueRep::make(ValueType::kDictionary, false, false, 0).data | start};
}

template <class T, class Item>
ValueRep Writer::list_op(const ListOp<T>& op, ValueType type, Item item) {
  const std::size_t start = out_.size();
  std::uint8_t flags = 0;
  // is_explicit is a flag of its own. Each list sets its Has bit only when it is not empty, which
  // matches exactly the lists written below.
  if (op.is_explicit) flags |= kListOpIsExplicit;
  if (!op.explicit_items.empty()) flags |= kListOpHasExplicit;
  if (!op.added.empty()) flags |= kListOpHasAdded;
  if (!op.deleted.empty()) flags |= kListOpHasDeleted;
  if (!op.ordered.empty()) flags |= kListOpHasOrdered;
  if (!op.prepended.empty()) flags |= kListOpHasPrepended;
  if (!op.appended.empty()) flags |= kListOpHasAppended;
  put(out_, flags);
  // Lists are written in a fixed order (explicit, added, prepended, appended, deleted, ordered),
  // which is not the order of the flag tests. Each list present is a count followed by its items,
  // written by item.
  for (const std::vector<T>* list : {&op.explicit_items, &op.added, &op.prepended, &op.appended, &op.deleted,
                                     &op.ordered}) {
    if (list->empty()) continue;
    put(out_, static_cast<std::uint64_t>(list->size()));
    for (const T& x : *list) item(x);
  }
  // The rep's payload is the offset of the flags byte.
  return ValueRep{ValueRep::make(type, false, false, 0).data | start};
}

ValueRep Writer::token_list_op(const TokenListOp& op) {
  // Each item is written as its token index.
  return list_op(op, ValueType::kTokenListOp, [this](const Token& t) { put(out_, token(t.text)); });
}

ValueRep Writer::string_list_op(const StringListOp& op) {
  return list_op(op, ValueType::kStringListOp, [this](const std::string& s) { put(out_, string_index(s)); });
}
ValueRep Writer::int64_list_op(const ListOp<std::int64_t>& op) {
  return list_op(op, ValueType::kInt64ListOp, [this](std::int64_t n) { put(out_, n); });
}
ValueRep Writer::path_list_op(const PathListOp& op) {
  // Each item is written as the path index of its text.
  return list_op(op, ValueType::kPathListOp, [this](const Path& p) { put(out_, path(p.text())); });
}

ValueRep Writer::reference_list_op(const ReferenceListOp& op) {
  return list_op(op, ValueType::kReferenceListOp, [this](const Reference& r) {
    // Each reference is written as its asset string index, its prim path index, the layer offset
    // and scale, and then its custom data.
    put(out_, string_index(r.asset_path));
    put(out_, path(r.prim_path.text()));
    put(out_, r.offset.offset);
    put(out_, r.offset.scale);
    // custom_data is written in place as a dictionary body, so its nested values and the depth
    // limit apply inside the list op.
    dictionary_body(r.custom_data);
  });
}

// The same fields as a reference item, without any custom data.
void Writer::payload_item(const Reference& r) {
  put(out_, string_index(r.asset_path));
  put(out_, path(r.prim_path.text()));
  put(out_, r.offset.offset);
  put(out_, r.offset.scale);
}

ValueRep Writer::payload(const ReferenceListOp& op) {
  // A single kPayload record is written only for an explicit op with no other lists and at most
  // one item, whose asset path is not empty. Anything else, such as a prepended payload, becomes a
  // kPayloadListOp.
  const bool single = op.is_explicit && op.added.empty() && op.prepended.empty() && op.appended.empty() &&
                      op.deleted.empty() && op.ordered.empty() &&
                      (op.explicit_items.empty() ||
                       (op.explicit_items.size() == 1 && !op.explicit_items[0].asset_path.empty()));
  if (single) {
    const std::size_t start = out_.size();
    // An explicit empty op writes a default-constructed Reference.
    payload_item(op.explicit_items.empty() ? Reference{} : op.explicit_items[0]);
    return ValueRep{ValueRep::make(ValueType::kPayload, false, false, 0).data | start};
  }
  return list_op(op, ValueType::kPayloadListOp, [this](const Reference& r) { payload_item(r); });
}

ValueRep Writer::value(const Value& v, std::string_view as_type) {
  // A string under the type pathExpression (or a string array under pathExpression[]) is stored as
  // kPathExpression, and the version is raised to 0.10.0. Any other held kind falls through to the
  // general dispatch.
  if ((as_type == "pathExpression" || as_type == "pathExpression[]")) {
    if (const auto* s = std::get_if<std::string>(&v.storage())) {
      version_ = std::max(version_, kVersion0_10_0);
      const std::size_t start = begin_blob(false);
      put(out_, string_index(*s));
      return keep_unique(start, ValueRep::make(ValueType::kPathExpression, false, false, 0));
    }
    if (const auto* a = std::get_if<std::vector<std::string>>(&v.storage())) {
      // An empty array writes nothing, so it does not raise the version.
      if (!a->empty()) version_ = std::max(version_, kVersion0_10_0);
      return array(*a, ValueType::kPathExpression);
    }
  }
  return v.visit([&](const auto& x) -> ValueRep {
    using T = std::decay_t<decltype(x)>;
    if constexpr (std::is_same_v<T, ValueBlock>) {
      // A value block needs no data: it is inlined with a payload of 0.
      return inline_rep(ValueType::kValueBlock, 0);
    } else if constexpr (type_of<T>() != ValueType::kInvalid) {
      return scalar(x);
    } else if constexpr (std::is_same_v<T, std::vector<Path>>) {
      const std::size_t start = out_.size();
      // A count, then one path index per path. The rep's payload is the offset of the count.
      put(out_, static_cast<std::uint64_t>(x.size()));
      for (const Path& p : x) put(out_, path(p.text()));
      return ValueRep{ValueRep::make(ValueType::kPathVector, false, false, 0).data | start};
    } else if constexpr (requires { typename T::value_type; x.size(); } && !std::is_same_v<T, std::string> &&
                         !std::is_same_v<T, std::vector<SubLayer>>) {
      return array(x);
    } else if constexpr (std::is_same_v<T, Dictionary>) {
      return dictionary(x);
    } else if constexpr (std::is_same_v<T, TokenListOp>) {
      return token_list_op(x);
    } else if constexpr (std::is_same_v<T, StringListOp>) {
      return string_list_op(x);
    } else if constexpr (std::is_same_v<T, PathListOp>) {
      return path_list_op(x);
    } else if constexpr (std::is_same_v<T, ReferenceListOp>) {
      // Read as a value, one level deeper than a prim's arcs.
      ++value_depth_;
      // value_depth_ is raised only around this call, so the custom data of each reference is
      // checked against kMaxValueDepth one level deeper.
      const ValueRep rep = reference_list_op(x);
      --value_depth_;
      return rep;
    } else if constexpr (std::is_same_v<T, Path>) {
      // Path values and sublayer lists are refused through cannot_write.
      cannot_write("the path value <" + x.text() + ">");
    } else if constexpr (std::is_same_v<T, RawText>) {
      // Value text is read with the type text passed in, which may be empty.
      return raw_value(x.text, as_type);
    } else {
      cannot_write("a list of sublayers as a value");
    }
  });
}

ValueRep Writer::raw_value(const std::string& text, std::string_view as_type) {
  // With a type name, the text must read as that type or the write is refused; the untyped
  // guessing is not tried. For example, "(1, 2)" with the type "float2" is read as a float2.
  if (!as_type.empty()) {
    if (const std::optional<TypeInfo> type = type_of_name(as_type)) {
      if (std::optional<Value> v = read_value_text(text, *type)) return value(*v, {});
    }
    cannot_write("the value text \"" + text + "\" of type " + std::string(as_type));
  }
  // Without a type, the form of the text alone decides what is stored.
  if (const std::optional<ValueRep> rep = untyped_text_value(text)) return *rep;
  cannot_write("the value text \"" + text + "\"");
}

std::optional<ValueRep> Writer::untyped_text_value(const std::string& text) {
  // A leading quote marks a string literal, which is decoded before it is stored.
  if (!text.empty() && (text[0] == '"' || text[0] == '\'')) return scalar(decode_string(text));
  // Only the exact words true and false are read as bools.
  if (text == "true" || text == "false") return scalar(text == "true");
  std::int64_t i = 0;
  // The whole text must parse as an int64. "42" gives an int, "3000000000" stays an int64, and
  // "1.5" fails here because from_chars stops at the dot.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
  if (ec == std::errc() && end == text.data() + text.size()) {
    if (i >= INT32_MIN && i <= INT32_MAX) return scalar(static_cast<std::int32_t>(i));
    return scalar(i);
  }
  double d = 0;
  // Next the text is tried as a double: "1e3" lands here and is inlined as a float 1000, and "inf"
  // and "nan" parse too. from_chars takes no leading '+', so "+1" fails both parses.
  auto [dend, dec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (dec == std::errc() && dend == text.data() + text.size()) return scalar(d);
  // Other forms by their first characters, each read as the type that
  // holds them.
  static constexpr std::pair<std::string_view, std::string_view> kForms[] = {
      {"@", "asset"},         {"[@", "asset[]"},       {"[\"", "string[]"},    {"['", "string[]"},
      {"[(", "double2[]"},    {"[(", "double3[]"},     {"[(", "double4[]"},    {"(", "double2"},
      {"(", "double3"},       {"(", "double4"},        {"[", "double[]"},
  };
  // Rows are tried in table order, and the first type that reads the whole text wins: "[(1, 2,
  // 3)]" fails as double2[] and is kept as double3[]. A matching prefix that does not read falls
  // on to the later rows, ending with "[" as double[].
  for (const auto& [start, type_name] : kForms) {
    if (!text.starts_with(start)) continue;
    if (std::optional<Value> v = read_value_text(text, *find_type_name(type_name))) return value(*v, {});
  }
  // Text that fits none of the forms gives nullopt, and the caller reports it.
  return std::nullopt;
}

ValueRep Writer::metadata_text(std::string_view key, const std::string& text) {
  // A registered key is read as its OpenUSD type first. Unlike raw_value, text that does not read
  // as that type still falls back to the untyped reading.
  if (const std::string_view type = registered_type(key); !type.empty()) {
    if (std::optional<Value> v = read_value_text(text, *find_type_name(type))) return value(*v, {});
  }
  if (const std::optional<ValueRep> rep = untyped_text_value(text)) return *rep;
  cannot_write("the value text \"" + text + "\" of metadata " + std::string(key));
}

ValueRep Writer::time_samples(const TimeSamples& samples, std::string_view as_type) {
  // The values first, so that the header holds nothing but reps.
  std::vector<ValueRep> reps;
  reps.reserve(samples.size());
  std::visit(
      [&](const auto& values) {
        using V = typename std::decay_t<decltype(values)>::value_type;
        for (std::size_t i = 0; i < values.size(); ++i) {
          // Samples held as generic Values go through value() with the attribute's type, so
          // RawText samples are read as that type. Typed sample lists go straight to scalar().
          if constexpr (std::is_same_v<V, Value>) reps.push_back(value(values[i], as_type));
          else reps.push_back(scalar(values[i]));
        }
      },
      samples.values());
  // The header is a placeholder, the times rep, a fixed 8, the sample count and one rep per
  // sample. The placeholder is patched with the distance from itself to the times rep.
  const std::size_t p = out_.size();
  put(out_, std::int64_t{0});
  const ValueRep times = double_vector(samples.times());
  // a is measured after double_vector returns, so it spans whatever that call appended.
  const auto a = static_cast<std::int64_t>(out_.size() - p);
  std::memcpy(out_.data() + p, &a, 8);
  put(out_, times.data);
  put(out_, std::int64_t{8});
  put(out_, static_cast<std::uint64_t>(reps.size()));
  for (ValueRep r : reps) put(out_, r.data);
  // The rep's payload is p, the offset of the header's placeholder.
  return ValueRep{ValueRep::make(ValueType::kTimeSamples, false, false, 0).data | p};
}

ValueRep Writer::variant_selection(const Value& v) {
  // The whole value must hold a Dictionary; each entry is a variant set name mapped to its
  // selection.
  const Dictionary& d = v.get<Dictionary>();
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const DictEntry& e : d.entries) {
    // The file holds each selection as a string, and so it reads back.
    if (!e.value.holds<std::string>()) cannot_write("a variant selection that is not a string");
    pairs.emplace_back(e.key, e.value.get<std::string>());
  }
  // Pairs are sorted by set name, then by selection, so the output does not depend on the entry
  // order.
  std::sort(pairs.begin(), pairs.end());
  const std::size_t start = out_.size();
  // A count, then each set name's string index followed by its selection's string index.
  put(out_, static_cast<std::uint64_t>(pairs.size()));
  for (const auto& [set, sel] : pairs) {
    put(out_, string_index(set));
    put(out_, string_index(sel));
  }
  return ValueRep{ValueRep::make(ValueType::kVariantSelectionMap, false, false, 0).data | start};
}

}  // namespace usd::crate::detail
