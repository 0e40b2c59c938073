// Values of every USDA kind: scalars, tuples with role names, quaternions,
// matrices, arrays of each, dictionaries, paths, list ops, and the value block.
//
// A Value is what an attribute default, a time sample or a metadata field holds.
//
//   usd::Value v = usd::Value::make(usd::Vec3f{1, 2, 3}, "point3f");
//   v.type_name() == "point3f";  v.get<usd::Vec3f>()[1] == 2.0f
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "usd/list_op.h"
#include "usd/path.h"
#include "usd/type_name.h"

namespace usd {

// A 16-bit float. Holds the float that the half value stands for; from_float
// rounds to the nearest half (ties to even), as a half-typed attribute does.
struct Half {
  float value = 0;
  [[nodiscard]] static Half from_float(float f);
  [[nodiscard]] bool operator==(const Half&) const = default;
};

// A time code value ("timecode" type): a double with its own type name.
struct TimeCode {
  double value = 0;
  [[nodiscard]] bool operator==(const TimeCode&) const = default;
};

// A token: an interned-style string ("token" type, kind, interpolation).
struct Token {
  std::string text;
  [[nodiscard]] bool operator==(const Token&) const = default;
  [[nodiscard]] auto operator<=>(const Token&) const = default;
};

// An asset path as authored ("@./wheel.usda@"), not resolved.
struct AssetPath {
  std::string path;
  [[nodiscard]] bool operator==(const AssetPath&) const = default;
};

template <class T, std::size_t N>
using Vec = std::array<T, N>;
using Vec2i = Vec<std::int32_t, 2>; using Vec3i = Vec<std::int32_t, 3>; using Vec4i = Vec<std::int32_t, 4>;
using Vec2h = Vec<Half, 2>;         using Vec3h = Vec<Half, 3>;         using Vec4h = Vec<Half, 4>;
using Vec2f = Vec<float, 2>;        using Vec3f = Vec<float, 3>;        using Vec4f = Vec<float, 4>;
using Vec2d = Vec<double, 2>;       using Vec3d = Vec<double, 3>;       using Vec4d = Vec<double, 4>;

// A quaternion in USDA text order: (real, i, j, k).
template <class T>
struct Quat {
  std::array<T, 4> v{};
  [[nodiscard]] bool operator==(const Quat&) const = default;
};
using Quath = Quat<Half>; using Quatf = Quat<float>; using Quatd = Quat<double>;

// A square matrix of doubles, row-major as USDA writes it: ((r0), (r1), ...).
template <std::size_t N>
struct Matrix {
  std::array<double, N * N> m{};
  [[nodiscard]] bool operator==(const Matrix&) const = default;
};
using Matrix2d = Matrix<2>; using Matrix3d = Matrix<3>; using Matrix4d = Matrix<4>;

// The value block "None": an authored opinion that there is no value.
struct ValueBlock {
  [[nodiscard]] bool operator==(const ValueBlock&) const = default;
};

// Text kept exactly as it was read, for values nobody modelled (for example
// metadata of an unknown field). It must be valid USDA value text: only the
// parser makes these, and the writer writes them back unchanged. Never build
// one from caller text (that text would be written unescaped).
struct RawText {
  std::string text;
  [[nodiscard]] bool operator==(const RawText&) const = default;
};

// A layer offset of a sublayer or reference: a time code t of the layer it
// brings in is t * scale + offset in the layer that lists it (the scale
// first, then the offset, as OpenUSD documents it).
struct LayerOffset {
  double offset = 0;
  double scale = 1;
  [[nodiscard]] bool is_identity() const { return offset == 0 && scale == 1; }
  // Both numbers finite, as OpenUSD's validity check asks.
  [[nodiscard]] bool is_valid() const;
  // `time` mapped: time * scale + offset.
  [[nodiscard]] double apply(double time) const { return time * scale + offset; }
  // The opposite mapping, (-offset / scale, 1 / scale) as OpenUSD forms it;
  // the scale must not be 0.
  [[nodiscard]] LayerOffset inverse() const { return LayerOffset{-offset / scale, 1.0 / scale}; }
  // `inner` applied first, then this one: (this * inner).apply(t) ==
  // apply(inner.apply(t)).
  [[nodiscard]] LayerOffset operator*(const LayerOffset& inner) const {
    return LayerOffset{scale * inner.offset + offset, scale * inner.scale};
  }
  [[nodiscard]] bool operator==(const LayerOffset&) const = default;
};

struct DictEntry;
// A dictionary (customData, customLayerData, variant selections). Keys are
// unique and keep their insertion order here; the writer sorts them as
// OpenUSD does, and equality ignores the order.
struct Dictionary {
  std::vector<DictEntry> entries;

  [[nodiscard]] bool empty() const { return entries.empty(); }
  // The value under `key`, or nullptr.
  [[nodiscard]] const class Value* find(std::string_view key) const;
  // Sets `key` (replacing an existing entry in place).
  void set(std::string_view key, class Value value);
  // Removes `key`; false when it was absent.
  bool erase(std::string_view key);
  [[nodiscard]] bool operator==(const Dictionary& other) const;
};

// A reference or payload: an asset path ("" for an internal reference), a prim
// path (empty for the target's default prim), a layer offset, and customData
// (references only).
struct Reference {
  std::string asset_path;
  Path prim_path;
  LayerOffset offset;
  Dictionary custom_data;
  [[nodiscard]] bool operator==(const Reference& other) const;
};

// One entry of a layer's subLayers list.
struct SubLayer {
  std::string asset_path;
  LayerOffset offset;
  [[nodiscard]] bool operator==(const SubLayer&) const = default;
};

using TokenListOp = ListOp<Token>;
using StringListOp = ListOp<std::string>;
using PathListOp = ListOp<Path>;
using ReferenceListOp = ListOp<Reference>;

namespace detail {

// Alternatives larger than this sit behind a ValueBox, so that a scalar value
// (a time sample, say) stays small.
inline constexpr std::size_t kInlineValueBytes = 32;

// A heap-held T with value semantics: copies are deep, equality compares the
// held values, a move hands the pointer over. An empty box (default-built or
// moved from) reads as a default T and allocates on its first mutable access.
template <class T>
class ValueBox {
 public:
  ValueBox() = default;
  ValueBox(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: implicit, as the unboxed T converts
  ValueBox(const ValueBox& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  ValueBox(ValueBox&&) noexcept = default;
  ValueBox& operator=(const ValueBox& other) {
    if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
    return *this;
  }
  ValueBox& operator=(ValueBox&&) noexcept = default;
  ~ValueBox() = default;

  [[nodiscard]] const T& get() const { return p_ ? *p_ : empty(); }
  [[nodiscard]] T& get_mutable() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  // No shortcut on identity: a matrix holding NaN is unequal to itself.
  [[nodiscard]] bool operator==(const ValueBox& other) const { return get() == other.get(); }

 private:
  static const T& empty() {
    static const T kEmpty{};
    return kEmpty;
  }
  std::unique_ptr<T> p_;
};

// How Value stores a T: inline when small, boxed otherwise.
template <class T>
using Stored = std::conditional_t<(sizeof(T) > kInlineValueBytes), ValueBox<T>, T>;

template <class T>
struct IsValueBox : std::false_type {};
template <class T>
struct IsValueBox<ValueBox<T>> : std::true_type {};

// The T a stored alternative holds (a box's element, or the alternative itself).
template <class S>
[[nodiscard]] const auto& unboxed(const S& stored) {
  if constexpr (IsValueBox<S>::value) return stored.get();
  else return stored;
}

}  // namespace detail

// A value of any USDA kind. A default-constructed Value is the value block.
// Equality compares the held data, not the role name (a color3f and a float3
// with the same numbers are equal); NaN is unequal to itself.
//
// Kinds larger than 32 bytes (matrices 3x3 and 4x4, list ops) are kept on the
// heap, so a scalar Value stays small; holds<T>(), get<T>() and visit() see
// only the plain T.
class Value {
 public:
  // Every kind a Value can hold, in storage order. Storage is what data_
  // really is: the same list with the big kinds wrapped in detail::ValueBox.
  using Kinds = std::variant<
      ValueBlock, bool, std::uint8_t, std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, Half, float, double,
      TimeCode, std::string, Token, AssetPath, Vec2i, Vec3i, Vec4i, Vec2h, Vec3h, Vec4h, Vec2f, Vec3f, Vec4f, Vec2d,
      Vec3d, Vec4d, Quath, Quatf, Quatd, Matrix2d, Matrix3d, Matrix4d, Path,
      std::vector<bool>, std::vector<std::uint8_t>, std::vector<std::int32_t>, std::vector<std::uint32_t>,
      std::vector<std::int64_t>, std::vector<std::uint64_t>, std::vector<Half>, std::vector<float>,
      std::vector<double>, std::vector<TimeCode>, std::vector<std::string>, std::vector<Token>,
      std::vector<AssetPath>, std::vector<Vec2i>, std::vector<Vec3i>, std::vector<Vec4i>, std::vector<Vec2h>,
      std::vector<Vec3h>, std::vector<Vec4h>, std::vector<Vec2f>, std::vector<Vec3f>, std::vector<Vec4f>,
      std::vector<Vec2d>, std::vector<Vec3d>, std::vector<Vec4d>, std::vector<Quath>, std::vector<Quatf>,
      std::vector<Quatd>, std::vector<Matrix2d>, std::vector<Matrix3d>, std::vector<Matrix4d>, std::vector<Path>,
      Dictionary, TokenListOp, StringListOp, PathListOp, ReferenceListOp, std::vector<SubLayer>, RawText>;

 private:
  template <class V>
  struct StorageOf;
  template <class... Ts>
  struct StorageOf<std::variant<Ts...>> {
    using type = std::variant<detail::Stored<Ts>...>;
  };
  template <class T, class V = Kinds>
  struct IsKind;
  template <class T, class... Ts>
  struct IsKind<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

 public:
  using Storage = typename StorageOf<Kinds>::type;

  Value() = default;
  Value(bool v);                                                       // bool
  Value(int v);                                                        // int
  Value(unsigned v);                                                   // uint
  Value(std::int64_t v);                                               // int64
  Value(std::uint64_t v);                                              // uint64
  Value(float v);                                                      // float
  Value(double v);                                                     // double
  Value(const char* v);                                                // string
  Value(std::string v);                                                // string
  Value(Token v);                                                      // token
  Value(AssetPath v);                                                  // asset
  Value(Path v);                                                       // path
  Value(std::vector<std::string> v);                                   // string[]
  Value(std::vector<double> v);                                        // double[]
  Value(Dictionary v);                                                 // dictionary

  // A value holding `v` (any Storage alternative). `role_type` names a role
  // type for it ("point3f" for a Vec3f, "color3f[]" for a vector<Vec3f>,
  // "timecode" ...); empty keeps the plain type name. Throws usd::UsdError
  // when the role type is unknown or does not fit the held kind.
  template <class T>
  [[nodiscard]] static Value make(T v, std::string_view role_type = {});
  // The value block "None".
  [[nodiscard]] static Value block();
  // Text kept verbatim (see RawText).
  [[nodiscard]] static Value raw(std::string text);

  [[nodiscard]] bool is_block() const { return std::holds_alternative<ValueBlock>(data_); }
  template <class T>
  [[nodiscard]] bool holds() const { return std::holds_alternative<detail::Stored<T>>(data_); }
  // The held T. Throws usd::UsdError "value of type <type> is not <wanted>"
  // when another kind is held.
  template <class T>
  [[nodiscard]] const T& get() const {
    if (const auto* p = std::get_if<detail::Stored<T>>(&data_)) return detail::unboxed(*p);
    throw_wrong_kind(index_of<T>());
  }
  // Mutable access for in-place edits of big arrays; same errors as get().
  template <class T>
  [[nodiscard]] T& get_mutable() {
    if (auto* p = std::get_if<detail::Stored<T>>(&data_)) {
      if constexpr (detail::IsValueBox<detail::Stored<T>>::value) return p->get_mutable();
      else return *p;
    }
    throw_wrong_kind(index_of<T>());
  }
  // Calls `f` with the held value as its plain kind (a `const T&` for some T
  // of Kinds, never a box) and returns what `f` returns, as std::visit does.
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit([&f](const auto& stored) -> decltype(auto) { return f(detail::unboxed(stored)); }, data_);
  }

  // Any scalar number (bool excluded) as a double: uchar, int, uint, int64,
  // uint64, half, float, double, timecode. nullopt for everything else.
  [[nodiscard]] std::optional<double> as_double() const;
  // The text of a string, token or asset path; nullopt otherwise.
  [[nodiscard]] std::optional<std::string> as_text() const;

  // The element kind (kOther for block, list ops, sublayers and raw text).
  [[nodiscard]] ValueKind kind() const;
  // True for the vector alternatives (the USDA `[]` types).
  [[nodiscard]] bool is_array() const;
  // The USDA type name of the held value, with its role when one was given
  // ("point3f[]", "double", "dictionary"); "" when the kind has none (block,
  // list ops, sublayers, raw text, path).
  [[nodiscard]] std::string type_name() const;
  // The role's type name when the value has one ("point3f[]"), else "".
  [[nodiscard]] std::string_view role_type_name() const { return role_ != nullptr ? role_ : std::string_view(); }
  // True when a value of this kind may be stored under USDA type `type`:
  // same kind and array-ness, any role ("color3f" accepts a Vec3f). A block
  // fits every type; raw text fits only a type name USDA does not know (the
  // value text of an attribute whose type is kept as written).
  [[nodiscard]] bool fits_type(std::string_view type) const;

  // The raw storage, with the big kinds boxed: use visit() to see every kind
  // as its plain T. std::get_if on a kind of 32 bytes or less still works.
  [[nodiscard]] const Storage& storage() const { return data_; }
  [[nodiscard]] bool operator==(const Value& other) const;

 private:
  template <class T, class V = Kinds>
  struct IndexOf;
  template <class T, class... Ts>
  struct IndexOf<T, std::variant<Ts...>> {
    static constexpr std::size_t value = [] {
      std::size_t i = 0;
      (void)((std::is_same_v<T, Ts> ? false : (++i, true)) && ...);
      return i;
    }();
  };
  template <class T>
  static constexpr std::size_t index_of() { return IndexOf<T>::value; }
  [[noreturn]] void throw_wrong_kind(std::size_t wanted_index) const;
  void set_role(std::string_view role_type);

  // Series of time samples keep one role for a plain array of values.
  friend class TimeSamples;

  Storage data_;
  // The role's type name as find_type_name gives it (a static, nul-terminated
  // string), or nullptr for none: one pointer rather than a string_view keeps
  // a time sample's map node in a smaller allocation.
  const char* role_ = nullptr;
};

struct DictEntry {
  std::string key;
  Value value;
  [[nodiscard]] bool operator==(const DictEntry&) const = default;
};

// A time sample is a map node holding one Value: keep a scalar one small.
static_assert(sizeof(Value) <= 48, "usd::Value grew: box the new large kind (see detail::Stored)");

// Defined here, where DictEntry is complete: clang instantiates the
// variant's destructor (which destroys dictionaries) in every constructor.
inline Value::Value(bool v) : data_(v) {}
inline Value::Value(int v) : data_(static_cast<std::int32_t>(v)) {}
inline Value::Value(unsigned v) : data_(static_cast<std::uint32_t>(v)) {}
inline Value::Value(std::int64_t v) : data_(v) {}
inline Value::Value(std::uint64_t v) : data_(v) {}
inline Value::Value(float v) : data_(v) {}
inline Value::Value(double v) : data_(v) {}
inline Value::Value(const char* v) : data_(std::string(v)) {}
inline Value::Value(std::string v) : data_(std::move(v)) {}
inline Value::Value(Token v) : data_(std::move(v)) {}
inline Value::Value(AssetPath v) : data_(std::move(v)) {}
inline Value::Value(Path v) : data_(std::move(v)) {}
inline Value::Value(std::vector<std::string> v) : data_(std::move(v)) {}
inline Value::Value(std::vector<double> v) : data_(std::move(v)) {}
inline Value::Value(Dictionary v) : data_(std::move(v)) {}
template <class T>
Value Value::make(T v, std::string_view role_type) {
  Value out;
  if constexpr (IsKind<T>::value) {
    out.data_.template emplace<detail::Stored<T>>(std::move(v));
  } else {
    // A type that converts to one kind, as a variant picks it ("text" -> string).
    static_assert(std::is_constructible_v<Kinds, T>, "not a USDA value type");
    Kinds converted(std::move(v));
    std::visit([&out](auto& x) { out.data_.template emplace<detail::Stored<std::decay_t<decltype(x)>>>(std::move(x)); },
               converted);
  }
  if (!role_type.empty()) out.set_role(role_type);
  return out;
}
inline Value Value::block() { return Value(); }
inline Value Value::raw(std::string text) { return make(RawText{std::move(text)}); }

// Order-insensitive: a dictionary is a map; only its text form is sorted.
inline bool Dictionary::operator==(const Dictionary& other) const {
  if (entries.size() != other.entries.size()) return false;
  for (const DictEntry& e : entries) {
    const Value* v = other.find(e.key);
    if (v == nullptr || !(*v == e.value)) return false;
  }
  return true;
}
inline bool Reference::operator==(const Reference& other) const {
  return asset_path == other.asset_path && prim_path == other.prim_path && offset == other.offset &&
         custom_data == other.custom_data;
}

// Number text as USDA writes it: the shortest text that reads back to the
// same value ("1", "0.1", "1e-07", "1e+16", "-0"); "inf", "-inf", "nan".
[[nodiscard]] std::string format_double(double v);
// The same for a 32-bit float ("0.1" for 0.1f, not "0.10000000149011612").
[[nodiscard]] std::string format_float(float v);

// A string in USDA quotes with every special character escaped, so no text
// can end the literal early: '"' preferred (''' when the text holds '"' but
// no '''), triple quotes when the text holds a newline, \\ \t \r escaped,
// other control bytes and invalid UTF-8 as \xNN. Valid UTF-8 is kept.
[[nodiscard]] std::string quote_string(std::string_view text);
// An asset path between '@' ("@a.usda@"), or "@@@...@@@" when it holds '@'
// (an "@@@" inside is written "\@@@"). Throws usd::AuthoringError when the
// path holds a control character or cannot be delimited.
[[nodiscard]] std::string quote_asset_path(std::string_view path);

namespace detail {

// The most bytes quote_string or quote_asset_path can make of `n` bytes.
[[nodiscard]] constexpr std::size_t quoted_size_bound(std::size_t n) { return 4 * n + 6; }
// The text of quote_string / quote_asset_path (same errors) written at `out`,
// which has room for quoted_size_bound(text.size()) bytes; returns the end.
// The writer uses these to quote straight into its output.
char* write_quoted_string(char* out, std::string_view text);
char* write_quoted_asset_path(char* out, std::string_view path);

}  // namespace detail

}  // namespace usd
