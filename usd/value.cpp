#include "usd/value.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "usd/errors.h"

namespace usd {
namespace {

// Kind and array-ness of each storage alternative.
template <class T>
constexpr ValueKind scalar_kind() {
  if constexpr (std::is_same_v<T, bool>) return ValueKind::kBool;
  else if constexpr (std::is_same_v<T, std::uint8_t>) return ValueKind::kUChar;
  else if constexpr (std::is_same_v<T, std::int32_t>) return ValueKind::kInt;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return ValueKind::kUInt;
  else if constexpr (std::is_same_v<T, std::int64_t>) return ValueKind::kInt64;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return ValueKind::kUInt64;
  else if constexpr (std::is_same_v<T, Half>) return ValueKind::kHalf;
  else if constexpr (std::is_same_v<T, float>) return ValueKind::kFloat;
  else if constexpr (std::is_same_v<T, double>) return ValueKind::kDouble;
  else if constexpr (std::is_same_v<T, TimeCode>) return ValueKind::kTimeCode;
  else if constexpr (std::is_same_v<T, std::string>) return ValueKind::kString;
  else if constexpr (std::is_same_v<T, Token>) return ValueKind::kToken;
  else if constexpr (std::is_same_v<T, AssetPath>) return ValueKind::kAsset;
  else if constexpr (std::is_same_v<T, Vec2i>) return ValueKind::kInt2;
  else if constexpr (std::is_same_v<T, Vec3i>) return ValueKind::kInt3;
  else if constexpr (std::is_same_v<T, Vec4i>) return ValueKind::kInt4;
  else if constexpr (std::is_same_v<T, Vec2h>) return ValueKind::kHalf2;
  else if constexpr (std::is_same_v<T, Vec3h>) return ValueKind::kHalf3;
  else if constexpr (std::is_same_v<T, Vec4h>) return ValueKind::kHalf4;
  else if constexpr (std::is_same_v<T, Vec2f>) return ValueKind::kFloat2;
  else if constexpr (std::is_same_v<T, Vec3f>) return ValueKind::kFloat3;
  else if constexpr (std::is_same_v<T, Vec4f>) return ValueKind::kFloat4;
  else if constexpr (std::is_same_v<T, Vec2d>) return ValueKind::kDouble2;
  else if constexpr (std::is_same_v<T, Vec3d>) return ValueKind::kDouble3;
  else if constexpr (std::is_same_v<T, Vec4d>) return ValueKind::kDouble4;
  else if constexpr (std::is_same_v<T, Quath>) return ValueKind::kQuath;
  else if constexpr (std::is_same_v<T, Quatf>) return ValueKind::kQuatf;
  else if constexpr (std::is_same_v<T, Quatd>) return ValueKind::kQuatd;
  else if constexpr (std::is_same_v<T, Matrix2d>) return ValueKind::kMatrix2d;
  else if constexpr (std::is_same_v<T, Matrix3d>) return ValueKind::kMatrix3d;
  else if constexpr (std::is_same_v<T, Matrix4d>) return ValueKind::kMatrix4d;
  else if constexpr (std::is_same_v<T, Path>) return ValueKind::kPath;
  else if constexpr (std::is_same_v<T, Dictionary>) return ValueKind::kDictionary;
  else return ValueKind::kOther;
}

template <class T> struct Traits {
  static constexpr ValueKind kind = scalar_kind<T>();
  static constexpr bool array = false;
};
template <class T> struct Traits<std::vector<T>> {
  static constexpr ValueKind kind = scalar_kind<T>();
  static constexpr bool array = kind != ValueKind::kOther && kind != ValueKind::kDictionary;
};

// A readable name for a kind, for error messages.
template <class T>
std::string kind_label() {
  if constexpr (std::is_same_v<T, ValueBlock>) return "None";
  else if constexpr (std::is_same_v<T, Path>) return "path";
  else if constexpr (std::is_same_v<T, std::vector<Path>>) return "path[]";
  else if constexpr (std::is_same_v<T, TokenListOp>) return "token list op";
  else if constexpr (std::is_same_v<T, StringListOp>) return "string list op";
  else if constexpr (std::is_same_v<T, PathListOp>) return "path list op";
  else if constexpr (std::is_same_v<T, ReferenceListOp>) return "reference list op";
  else if constexpr (std::is_same_v<T, std::vector<SubLayer>>) return "sublayer list";
  else if constexpr (std::is_same_v<T, RawText>) return "raw text";
  else return std::string(kind_name(Traits<T>::kind)) + (Traits<T>::array ? "[]" : "");
}

std::string label_of(const Value& value, std::string_view type_name) {
  if (!type_name.empty()) return std::string(type_name);
  return value.visit([](const auto& v) { return kind_label<std::decay_t<decltype(v)>>(); });
}

template <std::size_t I = 0>
std::string label_of_index(std::size_t index) {
  if constexpr (I < std::variant_size_v<Value::Kinds>) {
    if (index == I) return kind_label<std::variant_alternative_t<I, Value::Kinds>>();
    return label_of_index<I + 1>(index);
  } else {
    return "";
  }
}

// Shortest round-trip text from std::to_chars, with OpenUSD's spellings of
// the non-finite values.
template <class F>
std::string format_number(F v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, result.ptr);
}

bool is_utf8_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of a valid multi-byte UTF-8 sequence at s[i], or 0.
std::size_t utf8_multibyte(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if (!is_utf8_continuation(static_cast<unsigned char>(s[i + k]))) return 0;
  }
  return n;
}

}  // namespace

Half Half::from_float(float f) {
  if (!std::isfinite(f) || f == 0) return Half{f};
  // Round to the spacing of half values at this magnitude (10 mantissa bits,
  // subnormals below 2^-14); nearbyint rounds ties to even.
  int exponent = 0;
  std::frexp(static_cast<double>(f), &exponent);
  int lead = std::max(exponent - 1, -14);
  double quantum = std::ldexp(1.0, lead - 10);
  double rounded = std::nearbyint(static_cast<double>(f) / quantum) * quantum;
  if (std::fabs(rounded) > 65504.0) rounded = std::copysign(HUGE_VAL, rounded);
  if (rounded == 0) rounded = std::copysign(0.0, static_cast<double>(f));
  return Half{static_cast<float>(rounded)};
}

bool LayerOffset::is_valid() const { return std::isfinite(offset) && std::isfinite(scale); }

const Value* Dictionary::find(std::string_view key) const {
  for (const DictEntry& e : entries) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

void Dictionary::set(std::string_view key, Value value) {
  for (DictEntry& e : entries) {
    if (e.key == key) {
      e.value = std::move(value);
      return;
    }
  }
  entries.push_back(DictEntry{std::string(key), std::move(value)});
}

bool Dictionary::erase(std::string_view key) {
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->key == key) {
      entries.erase(it);
      return true;
    }
  }
  return false;
}

std::optional<double> Value::as_double() const {
  return visit([](const auto& v) -> std::optional<double> {
    using T = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<T, Half> || std::is_same_v<T, TimeCode>) return static_cast<double>(v.value);
    else if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) return static_cast<double>(v);
    else return std::nullopt;
  });
}

std::optional<std::string> Value::as_text() const {
  if (const auto* s = std::get_if<std::string>(&data_)) return *s;
  if (const auto* t = std::get_if<Token>(&data_)) return t->text;
  if (const auto* a = std::get_if<AssetPath>(&data_)) return a->path;
  return std::nullopt;
}

ValueKind Value::kind() const {
  return visit([](const auto& v) { return Traits<std::decay_t<decltype(v)>>::kind; });
}

bool Value::is_array() const {
  return visit([](const auto& v) { return Traits<std::decay_t<decltype(v)>>::array; });
}

std::string Value::type_name() const {
  if (role_ != nullptr) return std::string(role_);
  ValueKind k = kind();
  std::string_view base = kind_name(k);
  if (base.empty()) return "";
  return std::string(base) + (is_array() ? "[]" : "");
}

bool Value::fits_type(std::string_view type) const {
  if (is_block()) return true;
  auto info = find_type_name(type);
  // Value text read with an attribute of a type USDA does not know.
  if (holds<RawText>()) return !info;
  return info && kind() != ValueKind::kOther && info->kind == kind() && info->is_array == is_array();
}

bool Value::operator==(const Value& other) const { return data_ == other.data_; }

void Value::set_role(std::string_view role_type) {
  auto info = find_type_name(role_type);
  if (!info || info->kind != kind() || info->is_array != is_array() || kind() == ValueKind::kOther) {
    throw UsdError("type " + std::string(role_type) + " does not fit a value of type " + label_of(*this, ""));
  }
  role_ = info->name == type_name() ? nullptr : info->name.data();
}

void Value::throw_wrong_kind(std::size_t wanted_index) const {
  throw UsdError("value of type " + label_of(*this, role_ != nullptr ? role_ : "") + " is not " + label_of_index(wanted_index));
}

std::string format_double(double v) { return format_number(v); }
std::string format_float(float v) { return format_number(v); }

namespace detail {

char* write_quoted_string(char* out, std::string_view text) {
  // Double quotes unless the text holds '"' and no '\''; triple quotes keep
  // newlines readable. The chosen quote is always escaped, so the literal can
  // only end where the writer ends it.
  const char quote =
      text.find('"') != std::string_view::npos && text.find('\'') == std::string_view::npos ? '\'' : '"';
  const bool triple = text.find('\n') != std::string_view::npos;
  static constexpr char kHex[] = "0123456789abcdef";
  auto put_quotes = [&] {
    for (int k = triple ? 3 : 1; k > 0; --k) *out++ = quote;
  };
  put_quotes();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      const std::size_t n = utf8_multibyte(text, i);
      if (n != 0) {
        std::memcpy(out, text.data() + i, n);
        out += n;
        i += n - 1;
        continue;
      }
    }
    switch (c) {
      case '\n':
        if (triple) {
          *out++ = '\n';
        } else {
          *out++ = '\\';
          *out++ = 'n';
        }
        break;
      case '\r': *out++ = '\\'; *out++ = 'r'; break;
      case '\t': *out++ = '\\'; *out++ = 't'; break;
      case '\\': *out++ = '\\'; *out++ = '\\'; break;
      default:
        if (c == quote) {
          *out++ = '\\';
          *out++ = c;
        } else if (u < 32 || u > 126) {
          *out++ = '\\';
          *out++ = 'x';
          *out++ = kHex[u >> 4];
          *out++ = kHex[u & 15];
        } else {
          *out++ = c;
        }
    }
  }
  put_quotes();
  return out;
}

char* write_quoted_asset_path(char* out, std::string_view path) {
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) throw AuthoringError("asset path holds a control character: " + quote_string(path));
  }
  if (path.find('@') == std::string_view::npos) {
    *out++ = '@';
    std::memcpy(out, path.data(), path.size());
    out += path.size();
    *out++ = '@';
    return out;
  }
  // "@@@...@@@": an "@@@" inside is escaped; a trailing '@' would merge with
  // the closing delimiter, so such a path cannot be written.
  if (path.back() == '@') throw AuthoringError("asset path cannot end with '@': " + quote_string(path));
  auto put = [&out](std::string_view s) {
    std::memcpy(out, s.data(), s.size());
    out += s.size();
  };
  put("@@@");
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path.substr(i, 3) == "@@@") {
      put("\\@@@");
      i += 2;
    } else {
      *out++ = path[i];
    }
  }
  put("@@@");
  return out;
}

}  // namespace detail

namespace {

template <class Write>
std::string quoted(std::string_view text, Write write) {
  std::string out(detail::quoted_size_bound(text.size()), '\0');
  out.resize(static_cast<std::size_t>(write(out.data(), text) - out.data()));
  return out;
}

}  // namespace

std::string quote_string(std::string_view text) { return quoted(text, detail::write_quoted_string); }

std::string quote_asset_path(std::string_view path) { return quoted(path, detail::write_quoted_asset_path); }

}  // namespace usd
